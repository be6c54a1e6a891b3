// Little-endian integers inside byte strings, as PE and ELF images and the
// payload section store them: the launcher's own reader and writer
// (platform/little_endian.h) over std::string. Reads past the end throw
// std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/little_endian.h"

namespace morvel::pack::detail {

// A stub whose headers do not describe the file: cut short, pointing past
// its end, or without what the packer fills in.
class incomplete_stub : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline std::uint64_t read_le(std::string_view bytes, std::size_t at, int size) {
    if (at > bytes.size() || bytes.size() - at < static_cast<std::size_t>(size)) {
        throw std::runtime_error("the headers are cut short");
    }
    return load_le(bytes.data() + at, static_cast<std::size_t>(size));
}

inline void write_le(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    store_le(bytes.data() + at, value, static_cast<std::size_t>(size));
}

inline void append_le(std::string& bytes, std::uint64_t value, int size) {
    char encoded[8];
    store_le(encoded, value, static_cast<std::size_t>(size));
    bytes.append(encoded, static_cast<std::size_t>(size));
}

}  // namespace morvel::pack::detail
