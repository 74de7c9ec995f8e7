// dtl, the diff library, without the standard streams' start-up. dtl
// includes <iostream> only to name std::cout as the default stream of
// print functions that ctlsync never calls; with GCC's library that include
// also puts the initialisation of the standard streams and the locale into
// the start of every run, about a sixth of the instructions of a run on a
// real control file. So that header is skipped (its include guard is set)
// and the one name dtl needs of it is declared as the library declares it.
#pragma once

#include <istream>
#include <ostream>

#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier): the guard of <iostream>

namespace std {
extern ostream cout;  // NOLINT(cert-dcl58-cpp): the library's own declaration, repeated
}  // namespace std

#include <dtl/dtl.hpp>
