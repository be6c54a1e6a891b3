// Little-endian integers inside byte strings, as PE and ELF images and the
// payload section store them. Reads past the end throw std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

inline void write_le(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline void append_le(std::string& bytes, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace morvel::pack::detail
