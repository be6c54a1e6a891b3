// Little-endian integers in bytes: how the payload section, the archive
// stream, PE and ELF images and the kernel's access lists store them. The one
// reader and writer of them for the launcher, its platform layers and the
// packer: header only, no dependency, no C++ runtime. The caller keeps the
// bytes in bounds; Byte is char or unsigned char.
#pragma once

#include <cstddef>
#include <cstdint>

// Written out byte by byte, so that the compilers make one load of each
// (the checksum's loop reads its words through here).
template <typename Byte>
constexpr std::uint16_t load_le16(const Byte* bytes) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                      static_cast<unsigned>(static_cast<unsigned char>(bytes[1])) << 8);
}

template <typename Byte>
constexpr std::uint32_t load_le32(const Byte* bytes) {
    return std::uint32_t{load_le16(bytes)} | std::uint32_t{load_le16(bytes + 2)} << 16;
}

template <typename Byte>
constexpr std::uint64_t load_le64(const Byte* bytes) {
    return std::uint64_t{load_le32(bytes)} | std::uint64_t{load_le32(bytes + 4)} << 32;
}

// The value of the size (1 to 8) bytes at bytes.
template <typename Byte>
constexpr std::uint64_t load_le(const Byte* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Writes the low size (1 to 8) bytes of value at bytes.
template <typename Byte>
constexpr void store_le(Byte* bytes, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<Byte>(static_cast<unsigned char>(value >> (8 * i)));
}
