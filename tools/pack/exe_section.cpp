// The payload section: what a launcher stub reads from its own image.
#include "bytes.h"
#include "exe.h"
#include "internal.h"

#include "paths/template_syntax.h"
#include "payload/fnv1a.h"

#include <cstring>

namespace morvel::pack {
namespace {

// The section's numbers are little-endian whatever the host. make_payload_section calls the two
// writers for header fields alone, whose bytes it has reserved beforehand.
void put_u32(std::string& out, std::size_t at, std::uint32_t value) { detail::write_le(out, at, value, 4); }
void put_u64(std::string& out, std::size_t at, std::uint64_t value) { detail::write_le(out, at, value, 8); }
std::uint32_t get_u32(std::string_view in, std::size_t at) {
    return static_cast<std::uint32_t>(detail::read_le(in, at, 4));
}
std::uint64_t get_u64(std::string_view in, std::size_t at) { return detail::read_le(in, at, 8); }

// A zero character is refused because the section ends each text with a zero unit: text_at would
// stop at it and return a shortened value. `what` names the value in the error.
std::u16string to_utf16(std::string_view what, const std::string& text) {
    std::optional<std::u16string> wide = utf8_to_utf16(text);
    if (!wide) throw pack_error(pack_error_kind::bad_option, "", std::string(what) + " is not valid UTF-8");
    if (wide->find(u'\0') != std::u16string::npos) {
        throw pack_error(pack_error_kind::bad_option, "", std::string(what) + " holds a zero character");
    }
    return *wide;
}

std::string text_at(std::string_view section, std::uint32_t header_bytes, std::uint32_t offset) {
    if (offset < header_bytes || offset % 2 != 0 || offset >= section.size()) {
        throw std::runtime_error("the payload section's texts lie outside it");
    }
    std::u16string text;
    for (std::size_t at = offset;; at += 2) {
        if (at + 2 > section.size()) throw std::runtime_error("a text of the payload section has no end");
        auto unit = static_cast<char16_t>(detail::read_le(section, at, 2));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return display_utf8(text);
}

// Goes from the top four bits down to the lowest and keeps leading zeros, so the text has 16
// digits whatever the id: 0x2a gives "000000000000002a".
std::u16string hex_id(std::uint64_t id) {
    std::u16string text;
    for (int shift = 60; shift >= 0; shift -= 4) text.push_back(u"0123456789abcdef"[(id >> shift) & 15]);
    return text;
}

// What a cached launcher writes last into a complete unpack, byte for byte
// as the section holds it: a later start compares it and checks each file's
// size without decoding anything.
std::u16string marker_text(std::uint64_t payload_id, std::string_view blob) {
    // The first line holds the id; a line with size and name follows for each record, such as
    // "1536 app.dll". Line order is record order.
    std::u16string text = payload_cache_marker_start + hex_id(payload_id) + u"\n";
    // pack_executable's trial run passes an empty blob, which has no records to list.
    if (blob.empty()) return text;
    for (const listed_record& record : inspect_blob(blob).records) {
        for (char c : std::to_string(record.size)) text.push_back(static_cast<char16_t>(c));
        text += u" " + record.name + u"\n";
    }
    return text;
}

}  // namespace

std::string per_run_variable(std::string_view unpack_template) {
    for (std::size_t open = unpack_template.find('{'); open != std::string_view::npos;
         open = unpack_template.find('{', open + 1)) {
        std::size_t close = unpack_template.find('}', open);
        if (close == std::string_view::npos) break;
        std::u16string name = utf8_to_utf16(unpack_template.substr(open + 1, close - open - 1)).value_or(u"");
        const template_variable* variable = find_template_variable(name.data(), name.size());
        if (variable != nullptr && variable->kind == template_variable_kind::per_run) {
            return "{" + display_utf8(variable->name) + "}";
        }
    }
    return "";
}

std::uint64_t payload_id_of(std::string_view blob) {
    std::uint64_t hash = fnv1a_start;
    for (unsigned char byte : blob) hash = fnv1a_step(hash, byte);
    return hash;
}

std::array<std::uint16_t, 4> parse_version(std::string_view version) {
    auto refuse = [&](const std::string& why) -> pack_error {
        return pack_error(pack_error_kind::bad_option, "",
                          "invalid version \"" + std::string(version) + "\": " + why +
                              "it must be four dot-separated decimal numbers, each 0 to 65535, such as 1.1.33.0");
    };
    std::array<std::uint16_t, 4> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The last part takes the whole rest of the text. That is how "1.2.3.4.5" is refused: its
        // fourth part is "4.5", which fails the digit check. "1.2.3" fails earlier, as no dot
        // follows the 3.
        std::size_t end = i + 1 < parts.size() ? version.find('.', at) : version.size();
        if (end == std::string_view::npos) throw refuse("");
        std::string_view part = version.substr(at, end - at);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) throw refuse("");
        // Drops leading zeros, so "00042" counts as 42. A part of zeros alone has no first nonzero
        // digit; the minimum turns npos into the part's length, leaving no digits, which is read
        // as 0 below.
        std::size_t first = std::min(part.find_first_not_of('0'), part.size());
        std::string_view digits = part.substr(first);
        // The length is tested first, so std::stoul sees at most five digits and cannot overflow.
        if (digits.size() > 5 || (!digits.empty() && std::stoul(std::string(digits)) > 65535)) {
            throw refuse("part " + std::string(digits) + " is above 65535; ");
        }
        parts[i] = static_cast<std::uint16_t>(digits.empty() ? 0 : std::stoul(std::string(digits)));
        at = end + 1;
    }
    return parts;
}

std::string make_payload_section(const exe_build_values& values, std::string_view blob) {
    if (values.cached && !per_run_variable(values.unpack_template).empty()) {
        throw pack_error(pack_error_kind::bad_option, "",
                         "a cached launcher keeps its unpack for later starts, so its template must name no per-run "
                         "variable; \"" +
                             values.unpack_template + "\" names " + per_run_variable(values.unpack_template));
    }
    std::string out(payload_section_header_size, '\0');
    std::memcpy(out.data(), payload_section_name, sizeof payload_section_name);
    put_u32(out, payload_section_format_at, payload_section_format);
    put_u32(out, payload_section_header_size_at, payload_section_header_size);
    const std::pair<const char*, const std::string*> texts[payload_section_text_count] = {
        {"the unpack template", &values.unpack_template},
        {"the company", &values.company},
        {"the product", &values.product},
        {"the version", &values.version}};
    std::size_t slot = payload_section_texts_at;
    for (const auto& [what, text] : texts) {
        put_u32(out, slot, static_cast<std::uint32_t>(out.size()));
        slot += 4;
        for (char16_t unit : to_utf16(what, *text)) detail::append_le(out, unit, 2);
        out.append(2, '\0');
    }
    std::uint64_t id = payload_id_of(blob);
    put_u64(out, payload_section_payload_id_at, id);
    put_u64(out, payload_section_unpacked_bytes_at, values.unpacked_bytes);
    std::uint32_t flags = (values.no_progress ? payload_section_no_progress : 0) |
                          (values.console ? payload_section_console : 0) | (values.splash ? payload_section_splash : 0);
    put_u32(out, payload_section_flags_at, flags);
    if (values.cached) {
        put_u32(out, payload_section_flags_at, flags | payload_section_cached);
        put_u32(out, payload_section_marker_at, static_cast<std::uint32_t>(out.size()));
        for (char16_t unit : marker_text(id, blob)) detail::append_le(out, unit, 2);
        out.append(2, '\0');
    }
    constexpr std::size_t alignment = payload_section_blob_alignment;
    out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
    put_u64(out, payload_section_blob_offset_at, out.size());
    put_u64(out, payload_section_blob_size_at, blob.size());
    out.append(blob);
    return out;
}

exe_payload_section read_payload_section(std::string_view section) {
    if (section.size() < payload_section_short_header_size ||
        std::memcmp(section.data(), payload_section_name, sizeof payload_section_name) != 0) {
        throw std::runtime_error("no payload section header");
    }
    std::uint32_t format = get_u32(section, payload_section_format_at);
    if (format == 0) {
        throw std::runtime_error("no payload in the payload section: a launcher stub carries no payload yet");
    }
    std::uint32_t header_bytes = get_u32(section, payload_section_header_size_at);
    if (format != payload_section_format ||
        (header_bytes != payload_section_header_size && header_bytes != payload_section_short_header_size) ||
        section.size() < header_bytes) {
        throw std::runtime_error("payload section of format " + std::to_string(format) +
                                 ", this morvel-pack reads format " + std::to_string(payload_section_format));
    }
    exe_payload_section result;
    result.blob_offset = get_u64(section, payload_section_blob_offset_at);
    result.blob_size = get_u64(section, payload_section_blob_size_at);
    if (result.blob_offset < header_bytes || result.blob_offset > section.size() ||
        result.blob_size > section.size() - result.blob_offset) {
        throw std::runtime_error("the payload section's blob lies outside it");
    }
    std::string* texts[payload_section_text_count] = {&result.values.unpack_template, &result.values.company,
                                                      &result.values.product, &result.values.version};
    for (std::size_t i = 0; i < payload_section_text_count; ++i) {
        *texts[i] = text_at(section, header_bytes, get_u32(section, payload_section_texts_at + 4 * i));
    }
    std::uint32_t flags = get_u32(section, payload_section_flags_at);
    result.values.cached = (flags & payload_section_cached) != 0;
    result.values.no_progress = (flags & payload_section_no_progress) != 0;
    result.values.console = (flags & payload_section_console) != 0;
    result.values.splash = (flags & payload_section_splash) != 0;
    result.values.payload_id = get_u64(section, payload_section_payload_id_at);
    if (header_bytes >= payload_section_unpacked_bytes_at + 8)
        result.values.unpacked_bytes = get_u64(section, payload_section_unpacked_bytes_at);
    return result;
}

}  // namespace morvel::pack
