// The number of the failure an operation raises, 0 when it raises none.
#pragma once

#include "services/failure.h"

namespace ctlsync::test_support {

int FailureNumberOf(auto&& operation) {
  try {
    operation();
  } catch (const Failure& failure) {
    return failure.number;
  }
  return 0;
}

}  // namespace ctlsync::test_support
