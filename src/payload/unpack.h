// Archive records and unpacking. The decoded stream is a flat list of files:
// name (UTF-16LE, zero-terminated), 64-bit little-endian size, content; a lone
// zero unit ends it. The parent writes every file below the unpack directory;
// the child reads only the first name, the application module's path.
#pragma once

#include <cstddef>

#include "launcher/run_state.h"

inline constexpr std::size_t copy_chunk_size = 32768;
inline constexpr std::size_t directory_memo_capacity = 1024;

void unpack_archive(launcher_role role);

// Makes every missing directory above the file path. The unpack loop ignores
// the result: a directory that cannot be made shows up when the file is opened.
bool make_containing_directories(const char16_t* path);

// Makes one directory unless it is known to exist.
bool make_directory_once(const char16_t* directory);

// For tests: directories created since the process started.
std::size_t unpack_directory_creations();
