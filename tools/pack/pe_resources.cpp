// The Windows resources of a finished executable: version block, manifest and
// icons, from the same values the launcher reads for its template variables.
#include "bytes.h"
#include "exe.h"

#include <algorithm>
#include <map>
#include <regex>

namespace morvel::pack {
namespace {

#include "default_icon.inc"       // default_icon_bytes: src/resources/morvel.ico
#include "manifest_template.inc"  // manifest_template_text: src/resources/morvel.manifest.in

constexpr std::uint16_t rt_icon = 3;
constexpr std::uint16_t rt_rcdata = 10;
constexpr std::uint16_t rt_group_icon = 14;
constexpr std::uint16_t rt_version = 16;
constexpr std::uint16_t rt_manifest = 24;
constexpr std::uint16_t language_us_english = 0x409;

void put_u16(std::string& out, std::uint32_t value) { detail::append_le(out, value, 2); }
void put_u32(std::string& out, std::uint32_t value) { detail::append_le(out, value, 4); }
void set_u16(std::string& out, std::size_t at, std::uint32_t value) { detail::write_le(out, at, value, 2); }

// Aligns relative to the start of this string, so 13 bytes padded to 4 become 16 and a multiple
// stays unchanged. Callers depend on the string itself ending up at an aligned place.
void pad(std::string& out, std::size_t alignment) {
    out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
}

std::u16string wide(const std::string& text) {
    std::optional<std::u16string> converted = utf8_to_utf16(text);
    if (!converted) throw pack_error(pack_error_kind::bad_option, "", "a resource text is not valid UTF-8");
    return *converted;
}

// Writes the terminating zero unit too, so an empty text still takes two bytes.
void put_text(std::string& out, const std::u16string& text) {
    for (char16_t unit : text) put_u16(out, unit);
    put_u16(out, 0);
}

// One node of a version block: length, value length, type, key, value, then
// the children, each starting at a 4-byte boundary.
template <typename Children>
void version_node(std::string& out, const std::u16string& key, std::uint16_t type, std::string_view value,
                  std::uint16_t value_length, Children children) {
    // Padding comes before start is taken, so it counts towards the enclosing node's length but
    // not this node's own.
    pad(out, 4);
    std::size_t start = out.size();
    // Placeholder for the length, which is known only once the children have been written.
    put_u16(out, 0);
    put_u16(out, value_length);
    put_u16(out, type);
    put_text(out, key);
    pad(out, 4);
    // The value goes in as raw bytes. The separate value_length counts bytes for binary nodes
    // (type 0) but UTF-16 units for text nodes (type 1).
    out.append(value);
    children();
    // The length runs from the node's first byte to the end of its last child. For Translation
    // that is 6 bytes of header and 24 of key, padded from 30 to 32, plus 4 of value: 36.
    set_u16(out, start, static_cast<std::uint32_t>(out.size() - start));
}

std::string version_block(const exe_build_values& values, const windows_resources& resources) {
    std::array<std::uint16_t, 4> v = parse_version(values.version);
    std::string fixed;
    put_u32(fixed, 0xFEEF04BD);
    put_u32(fixed, 0x00010000);
    for (int twice = 0; twice < 2; ++twice) {  // file version, product version
        put_u32(fixed, std::uint32_t{v[0]} << 16 | v[1]);
        put_u32(fixed, std::uint32_t{v[2]} << 16 | v[3]);
    }
    // These seven values complete the fixed part: 2 + 4 + 7 = 13 values of 4 bytes, 52 bytes in
    // all.
    for (std::uint32_t field : {0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u}) put_u32(fixed, field);

    std::vector<std::pair<std::u16string, std::string>> strings = {
        {u"CompanyName", values.company},
        {u"FileDescription", resources.description.empty() ? values.product : resources.description},
        {u"FileVersion", values.version},
        {u"InternalName", resources.internal_name},
    };
    if (!resources.copyright.empty()) strings.emplace_back(u"LegalCopyright", resources.copyright);
    strings.emplace_back(u"OriginalFilename", resources.original_filename);
    strings.emplace_back(u"ProductName", values.product);
    strings.emplace_back(u"ProductVersion", values.version);

    std::string out;
    // Each lambda runs inside version_node, after the node's own header and value and before its
    // length is patched. The nesting of the calls is therefore the nesting of the block, and all
    // of them append to the same string.
    version_node(out, u"VS_VERSION_INFO", 0, fixed, static_cast<std::uint16_t>(fixed.size()), [&] {
        version_node(out, u"StringFileInfo", 1, {}, 0, [&] {
            // US English, UTF-16: matches the Translation entry below.
            version_node(out, u"040904B0", 1, {}, 0, [&] {
                for (const auto& [key, text] : strings) {
                    std::string value;
                    std::u16string units = wide(text);
                    put_text(value, units);
                    // Counts UTF-16 units including the terminator: "1.2" has value length 4
                    // although it takes 8 bytes.
                    version_node(out, key, 1, value, static_cast<std::uint16_t>(units.size() + 1), [] {});
                }
            });
        });
        version_node(out, u"VarFileInfo", 1, {}, 0, [&] {
            std::string translation;
            put_u16(translation, language_us_english);
            // 1200 is 0x04B0, so together with language 0x0409 it matches the key 040904B0 above.
            put_u16(translation, 1200);
            version_node(out, u"Translation", 0, translation, 4, [] {});
        });
    });
    return out;
}

// The search resumes behind the inserted text, so a replacement that contains the search text,
// such as "&" to "&amp;", does not loop forever. The search text must not be empty.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string xml_escaped(std::string text) {
    // The ampersand has to go first; later it would turn the "&lt;" made from "<" into "&amp;lt;".
    text = replace_all(std::move(text), "&", "&amp;");
    text = replace_all(std::move(text), "<", "&lt;");
    text = replace_all(std::move(text), ">", "&gt;");
    text = replace_all(std::move(text), "\"", "&quot;");
    return replace_all(std::move(text), "'", "&apos;");
}

// Windows documents the assembly name as dot-separated plain words, and a
// manifest the side-by-side loader rejects stops the exe from starting at
// all; so the identity gets a plain-ASCII form of the product, and the
// description carries the product as written.
std::string manifest(const exe_build_values& values, const windows_resources& resources) {
    // A whole run of other characters becomes one underscore, and the next step trims dots and
    // underscores from both ends: "Foo & Bar (x)" becomes "Foo_Bar_x_" and then "Foo_Bar_x".
    std::string name = std::regex_replace(values.product, std::regex("[^A-Za-z0-9._-]+"), "_");
    name = std::regex_replace(name, std::regex("^[._]+|[._]+$"), "");
    // A product without a single plain ASCII letter, digit or hyphen is trimmed down to nothing,
    // so the internal name stands in.
    if (name.empty()) name = resources.internal_name;
    std::string text(manifest_template_text);
    text = replace_all(std::move(text), "@MORVEL_MANIFEST_NAME@", name);
    text = replace_all(std::move(text), "@MORVEL_MANIFEST_VERSION@", values.version);
    // The product is inserted last, so placeholder text inside it is not expanded by the other
    // replacements.
    return replace_all(std::move(text), "@MORVEL_MANIFEST_DESCRIPTION@", xml_escaped(values.product));
}

using resource_key = std::pair<std::uint16_t, std::uint16_t>;  // type, id

// The images of an .ico file as RT_ICON resources 1..n and the RT_GROUP_ICON
// directory (id 1) that names them.
void add_icons(std::map<resource_key, std::string>& resources, std::string_view ico) {
    auto u16_at = [&](std::size_t at) { return static_cast<std::uint32_t>(detail::read_le(ico, at, 2)); };
    auto u32_at = [&](std::size_t at) { return static_cast<std::uint32_t>(detail::read_le(ico, at, 4)); };
    // The length test must stay first, as the later conditions read the 6-byte header. Each image
    // adds a 16-byte entry, so an icon with two images needs at least 38 bytes.
    if (ico.size() < 6 || u16_at(0) != 0 || u16_at(2) != 1 || u16_at(4) == 0 || ico.size() < 6 + 16 * u16_at(4)) {
        throw pack_error(pack_error_kind::bad_option, "", "the icon is not an .ico file");
    }
    std::uint32_t count = u16_at(4);
    std::string group;
    put_u16(group, 0);
    put_u16(group, 1);
    put_u16(group, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * i;
        std::uint32_t size = u32_at(entry + 8);
        std::uint32_t offset = u32_at(entry + 12);
        // Compares the size with what is left after the offset instead of adding the two, since
        // 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits. The offset test has to come first, or
        // the subtraction could wrap.
        if (offset > ico.size() || size > ico.size() - offset) {
            throw pack_error(pack_error_kind::bad_option, "", "an image of the icon lies outside the .ico file");
        }
        resources[{rt_icon, static_cast<std::uint16_t>(i + 1)}] = std::string(ico.substr(offset, size));
        // A group entry repeats the first 12 bytes of the .ico entry but ends in a 2-byte resource
        // id where the file has a 4-byte offset. The id must equal the key used for the image
        // above.
        group.append(ico.substr(entry, 12));
        put_u16(group, i + 1);
    }
    resources[{rt_group_icon, 1}] = group;
}

}  // namespace

std::string make_resource_section(const exe_build_values& values, const windows_resources& resources,
                                  std::uint32_t rva) {
    std::map<resource_key, std::string> entries;
    add_icons(entries, resources.icon.empty() ? std::string_view(default_icon_bytes, sizeof default_icon_bytes)
                                              : resources.icon);
    entries[{rt_manifest, 1}] = manifest(values, resources);
    entries[{rt_version, 1}] = version_block(values, resources);
    if (!resources.splash.empty()) {
        std::string_view picture = resources.splash;
        bool png = picture.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
        bool bmp = picture.size() > 54 && picture.substr(0, 2) == "BM";
        if (!png && !bmp)
            throw pack_error(pack_error_kind::bad_option, "", "the splash is neither a PNG nor a BMP file");
        // The launcher shows it from RCDATA 1 (src/platform/win32/progress.cpp).
        entries[{rt_rcdata, 1}] = resources.splash;
    }

    // Three levels (type, id, language), directories first, then the data
    // entries, then the data. Entries are sorted by id, as Windows expects.
    std::map<std::uint16_t, std::vector<std::uint16_t>> types;
    for (const auto& [key, data] : entries) types[key.first].push_back(key.second);
    auto directory_size = [](std::size_t count) { return 16 + 8 * count; };
    std::size_t type_dirs = directory_size(types.size());
    std::size_t id_dirs = 0;
    for (const auto& [type, ids] : types) id_dirs += directory_size(ids.size());
    std::size_t language_dirs = entries.size() * directory_size(1);
    std::size_t data_entries = type_dirs + id_dirs + language_dirs;
    std::size_t data_start = data_entries + 16 * entries.size();

    auto directory = [](std::string& out, std::size_t count) {
        put_u32(out, 0);
        put_u32(out, 0);
        put_u32(out, 0);
        put_u16(out, 0);
        put_u16(out, static_cast<std::uint32_t>(count));
    };
    constexpr std::uint32_t subdirectory = 0x80000000;
    std::string out;
    directory(out, types.size());
    std::size_t next_id_dir = type_dirs;
    for (const auto& [type, ids] : types) {
        put_u32(out, type);
        put_u32(out, subdirectory | static_cast<std::uint32_t>(next_id_dir));
        next_id_dir += directory_size(ids.size());
    }
    std::size_t next_language_dir = type_dirs + id_dirs;
    for (const auto& [type, ids] : types) {
        directory(out, ids.size());
        for (std::uint16_t id : ids) {
            put_u32(out, id);
            put_u32(out, subdirectory | static_cast<std::uint32_t>(next_language_dir));
            next_language_dir += directory_size(1);
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        directory(out, 1);
        put_u32(out, language_us_english);
        put_u32(out, static_cast<std::uint32_t>(data_entries + 16 * i));
    }
    std::string data;
    for (const auto& entry : entries) {
        const std::string& bytes = entry.second;
        pad(data, 8);
        put_u32(out, static_cast<std::uint32_t>(rva + data_start + data.size()));
        put_u32(out, static_cast<std::uint32_t>(bytes.size()));
        put_u32(out, 0);
        put_u32(out, 0);
        data.append(bytes);
    }
    out.append(data);
    return out;
}

}  // namespace morvel::pack
