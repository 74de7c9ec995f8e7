// Makes one system call under the real POSIX platform layer fail, so that the
// layer's own errno mapping and its own fallbacks run as they would on a
// failing disk. The fault runner is linked with --wrap for each of these
// calls; the production program is not, and contains none of this.
#pragma once

#include "tests/faults/fault_kinds.h"

namespace ctlsync::faults {

// The next system call of the kind's sort fails with its errno (for a short
// write: writes half the bytes, and the write after that fails).
void ArmSystemCallFault(const FaultKind& kind);

// How many of the armed fault's system calls failed (1 or 2 were armed);
// nothing is armed afterwards.
int DisarmSystemCallFault();

}  // namespace ctlsync::faults
