#define PROBE_LIB_BUILD
#include "probe_lib.h"

// An impostor of the same name, built with PROBE_LIB_IMPOSTOR, is put where
// the launcher must not look (the current directory).
const char* probe_lib_origin() {
#ifdef PROBE_LIB_IMPOSTOR
    return "impostor";
#else
    return "payload";
#endif
}
