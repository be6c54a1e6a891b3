// The few file-system calls whose cost the limit tools measure. They are the
// operating system's own (POSIX or Win32), as an unpacker would make them, so
// no library buffering sits between the measurement and the kernel.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Creates one directory; an existing one is fine. The parent must exist.
bool make_directory(const std::string& utf8_path);

// Creates or truncates the file and writes `size` bytes in pieces of at most
// `piece` bytes. On failure returns false and leaves a message in `error`.
bool write_file(const std::string& utf8_path, const unsigned char* data, std::size_t size, std::size_t piece,
                std::string& error);

}  // namespace bench
