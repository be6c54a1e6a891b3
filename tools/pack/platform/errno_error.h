// What both system layers of the packer throw for a failed C library call.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform.h"

namespace morvel::pack::platform {

// errno as it stands, with what was being done and to which path.
[[noreturn]] inline void throw_errno(const char* what, const std::filesystem::path& path) {
    int code = errno;
    throw std::system_error(code, std::generic_category(), std::string(what) + " '" + name_for_display(path) + "'");
}

}  // namespace morvel::pack::platform
