/*
 * Serialises records into one byte stream: the name as little-endian UTF-16 units closed by a zero
 * unit, a 64-bit content size, then the content, with an end marker after the last record.
 */
#include "internal.h"

namespace morvel::pack {

namespace detail {

void put_u64_le(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t get_u64_le(const unsigned char* bytes) {
    std::uint64_t value = 0;
    // Starts at the highest byte, so each shift moves the earlier ones up.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace detail

void append_record_header(std::string& stream, std::u16string_view name, std::uint64_t size) {
    // The 10 is the two-byte name terminator plus the eight-byte size.
    stream.reserve(stream.size() + 2 * name.size() + 10);
    for (char16_t unit : name) {
        stream += static_cast<char>(unit & 0xFF);
        stream += static_cast<char>(unit >> 8);
    }
    stream.append(2, '\0');
    detail::put_u64_le(stream, size);
}

void append_record(std::string& stream, std::u16string_view name, std::string_view content) {
    append_record_header(stream, name, content.size());
    stream.append(content);
}

// The marker reads as an empty name, so no record may have one.
void append_end_marker(std::string& stream) { stream.append(2, '\0'); }

std::string encode_archive(const std::vector<archive_record>& records) {
    std::string stream;
    for (const archive_record& record : records) append_record(stream, record.name, record.content);
    append_end_marker(stream);
    return stream;
}

}  // namespace morvel::pack
