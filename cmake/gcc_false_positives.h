// Forced into every compile of the project's own code when the compiler is
// GCC 12 (CMake adds it with -include). GCC 12 at -O3 reports std::string
// concatenation as an overlapping memcpy (GCC bug 105651): a false positive,
// silenced here and not by a flag on the command line, which clang-tidy reads
// and clang does not know. Other compilers skip it.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
