#include "payload/section.h"

#include <cstring>

#include "platform/little_endian.h"

namespace {

// A zero-terminated UTF-16 text at an even offset after the header, ending
// inside the section. The section starts aligned, so the text is too.
const char16_t* text_at(const unsigned char* section, std::uint64_t size, std::uint32_t header_size,
                        std::uint32_t offset) {
    if (offset < header_size || offset % 2 != 0 || offset >= size) return nullptr;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the section holds the text in place, aligned
    const auto* text = reinterpret_cast<const char16_t*>(section + offset);
    std::uint64_t units = (size - offset) / 2;
    for (std::uint64_t i = 0; i < units; ++i) {
        if (text[i] == 0) return text;
    }
    return nullptr;
}

}  // namespace

bool payload_section_read(const unsigned char* section, std::uint64_t size, payload_section* out) {
    if (section == nullptr || size < payload_section_short_header_size) return false;
    if (std::memcmp(section, payload_section_name, sizeof payload_section_name) != 0) return false;
    if (load_le32(section + payload_section_format_at) != payload_section_format) return false;
    std::uint32_t header_size = load_le32(section + payload_section_header_size_at);
    if (header_size != payload_section_header_size && header_size != payload_section_short_header_size) return false;
    if (size < header_size) return false;
    std::uint64_t blob_offset = load_le64(section + payload_section_blob_offset_at);
    std::uint64_t blob_size = load_le64(section + payload_section_blob_size_at);
    if (blob_offset < header_size || blob_offset > size || blob_size > size - blob_offset) return false;
    const char16_t* texts[payload_section_text_count];
    for (std::size_t i = 0; i < payload_section_text_count; ++i) {
        texts[i] = text_at(section, size, header_size, load_le32(section + payload_section_texts_at + 4 * i));
        if (texts[i] == nullptr) return false;
    }
    out->blob = section + blob_offset;
    out->blob_size = blob_size;
    std::uint32_t flags = load_le32(section + payload_section_flags_at);
    out->values = {texts[0], texts[1], texts[2], texts[3], false, load_le64(section + payload_section_payload_id_at),
                   nullptr,  false,    false,    false,    0};
    out->values.no_progress = (flags & payload_section_no_progress) != 0;
    out->values.console = (flags & payload_section_console) != 0;
    out->values.splash = (flags & payload_section_splash) != 0;
    if (header_size >= payload_section_unpacked_bytes_at + 8)
        out->values.unpacked_bytes = load_le64(section + payload_section_unpacked_bytes_at);
    if ((flags & payload_section_cached) != 0) {
        out->values.cached = true;
        out->values.cache_marker = text_at(section, size, header_size, load_le32(section + payload_section_marker_at));
        if (out->values.cache_marker == nullptr) return false;
    }
    return true;
}
