// The part of the launcher linked into each executable: it knows where the
// build put this executable's payload.
#include <cstdint>

#include "launcher/run.h"

extern "C" {
extern const unsigned char morvel_payload_blob[];
extern const std::uint64_t morvel_payload_size;
}

int launcher_main() { return run_launcher(morvel_payload_blob, morvel_payload_size); }
