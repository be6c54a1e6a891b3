#include "bytes.h"
#include "internal.h"

namespace morvel::pack {

void append_record_header(std::string& stream, std::u16string_view name, std::uint64_t size) {
    stream.reserve(stream.size() + 2 * name.size() + 10);
    for (char16_t unit : name) detail::append_le(stream, unit, 2);
    stream.append(2, '\0');
    detail::append_le(stream, size, 8);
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
