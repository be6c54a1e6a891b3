#include "paths/build_values.h"

// The identity the harnesses run with: that of the default build.
build_values morvel_build_values = {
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
