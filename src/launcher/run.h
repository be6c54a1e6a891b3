// The run sequence of both roles.
#pragma once

#include <cstdint>

#include "paths/build_values.h"

// Runs the launcher over the payload blob with this build's values; returns
// the process exit status.
int run_launcher(const unsigned char* blob, std::uint64_t blob_size, const build_values* values);

// Called by the platform's entry after it has set up the argument vector.
int launcher_main();
