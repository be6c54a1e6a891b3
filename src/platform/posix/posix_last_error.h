// The POSIX layer's last error: errno, or a code of its own for failures
// that have no errno (a module that cannot be loaded).
#pragma once

#include <cstdint>

// A module failed to load; the text is the dynamic loader's own message.
inline constexpr std::uint32_t posix_module_load_error = 0x20000001u;

void posix_set_last_error(std::uint32_t code);
void posix_set_module_error(const char* text);
