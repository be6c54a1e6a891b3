// The run sequence of both roles.
#pragma once

#include <cstdint>

// Runs the launcher over the payload blob; returns the process exit status.
int run_launcher(const unsigned char* blob, std::uint64_t blob_size);

// Called by the platform's entry after it has set up the argument vector.
int launcher_main();
