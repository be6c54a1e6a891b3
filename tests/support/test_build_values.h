// The build values that the tests and the fuzz harnesses hand to the
// template's expansion and the cached unpack: those of the default build.
#pragma once

#include "paths/build_values.h"

inline constexpr build_values test_build_values = {
    u"{CACHE_DIR}\\Lumen\\.run{PID}",
    u"Orsa_Solutions_LLC",
    u"Orsa_Solutions",
    u"1.1.33.0",
    false,
    0x0123456789abcdefu,
    nullptr,
    false,
    false,
    false,
    0,
};
