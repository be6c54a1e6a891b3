#include "support/test_support.h"

// The identity of the unit-test executables, the same as the default build's.
const build_values test_build_values = {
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
