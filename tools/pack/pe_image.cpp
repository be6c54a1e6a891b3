// The Windows half of `morvel-pack exe`: adds a resource section and the
// payload section to a copy of a PE32+ stub and sets the checksum.
//
// Written by hand rather than through a PE library: the change is small and
// fixed (two section headers appended to a table the stub leaves room for,
// four header fields, one data directory), the packer also builds for
// Windows, and a library would have to be there for both builds.
#include "bytes.h"
#include "exe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace morvel::pack {
namespace {

constexpr std::uint16_t machine_amd64 = 0x8664;
constexpr std::uint16_t pe32_plus = 0x20B;
constexpr std::size_t section_header_size = 40;
constexpr std::uint32_t read_only_data = 0x40000040;  // initialized data, readable
constexpr std::size_t resource_directory = 2;
constexpr std::size_t security_directory = 4;
constexpr std::uint16_t subsystem_console = 3;

// What is wrong with a stub; exe.cpp tells the user it is about the stub.
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

std::uint16_t u16(std::string_view in, std::size_t at) {
    return static_cast<std::uint16_t>(detail::read_le(in, at, 2));
}
std::uint32_t u32(std::string_view in, std::size_t at) {
    return static_cast<std::uint32_t>(detail::read_le(in, at, 4));
}
void set_u16(std::string& out, std::size_t at, std::uint16_t value) { detail::write_le(out, at, value, 2); }
void set_u32(std::string& out, std::size_t at, std::uint32_t value) { detail::write_le(out, at, value, 4); }

// Rounds by integer division, so the alignment must not be zero, which read_layout refuses. With
// 0x1000, 0x1234 becomes 0x2000, and an exact multiple such as 0x2000 stays as it is. Working in
// 64 bits lets callers compare the result with the 32-bit limit afterwards.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

struct pe_layout {
    std::size_t file_header = 0;  // COFF file header
    std::size_t optional_header = 0;
    std::size_t section_table = 0;
    std::uint16_t sections = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t size_of_headers = 0;
    std::uint32_t directories = 0;

    std::size_t section(std::size_t index) const { return section_table + index * section_header_size; }
    std::size_t directory(std::size_t index) const { return optional_header + 112 + index * 8; }
    std::size_t checksum() const { return optional_header + 64; }
    std::size_t subsystem() const { return optional_header + 68; }
};

bool power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::optional<pe_layout> read_headers(std::string_view image);

// Nullopt when the bytes are no PE image at all. Headers that do not fit the
// file (a cut copy, a changed byte) make an incomplete stub, refused before
// any of its numbers is used to size anything.
std::optional<pe_layout> read_layout(std::string_view image) {
    try {
        return read_headers(image);
    } catch (const std::runtime_error& fault) {
        throw detail::incomplete_stub(fault.what());
    }
}

std::optional<pe_layout> read_headers(std::string_view image) {
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
    pe_layout layout;
    std::uint32_t pe = u32(image, 60);
    if (u32(image, pe) != 0x00004550) refuse("an MZ file without a PE header");
    layout.file_header = pe + 4;
    if (u16(image, layout.file_header) != machine_amd64) refuse("not an x64 (AMD64) Windows executable");
    layout.sections = u16(image, layout.file_header + 2);
    std::uint16_t optional_size = u16(image, layout.file_header + 16);
    layout.optional_header = layout.file_header + 20;
    if (u16(image, layout.optional_header) != pe32_plus || optional_size < 112) refuse("not a PE32+ image");
    layout.section_table = layout.optional_header + optional_size;
    layout.section_alignment = u32(image, layout.optional_header + 32);
    layout.file_alignment = u32(image, layout.optional_header + 36);
    layout.size_of_headers = u32(image, layout.optional_header + 60);
    layout.directories = u32(image, layout.optional_header + 108);
    if (optional_size < 112 + 8 * std::min<std::uint32_t>(layout.directories, 16) ||
        layout.directories <= security_directory) {
        refuse("the PE optional header has too few data directories");
    }
    if (layout.section_alignment == 0 || layout.file_alignment == 0) refuse("the PE alignment is zero");
    // As the loader has them: the file alignment a power of two from 512 to
    // 64 KiB, the section alignment a power of two no smaller.
    if (!power_of_two(layout.file_alignment) || layout.file_alignment < 0x200 || layout.file_alignment > 0x10000 ||
        !power_of_two(layout.section_alignment) || layout.section_alignment < layout.file_alignment) {
        refuse("its alignments (file " + std::to_string(layout.file_alignment) + ", sections " +
               std::to_string(layout.section_alignment) + ") are none a Windows loader accepts");
    }
    u32(image, layout.section(layout.sections) - 4);  // the whole table is there
    if (layout.size_of_headers > image.size()) refuse("its headers run past the end of the file");
    for (std::uint16_t i = 0; i < layout.sections; ++i) {
        std::size_t header = layout.section(i);
        std::uint64_t raw_size = u32(image, header + 16);
        std::uint64_t raw_offset = u32(image, header + 20);
        if (raw_size != 0 && raw_offset + raw_size > image.size()) {
            std::string name(image.substr(header, 8).data(), strnlen(image.data() + header, 8));
            refuse("its section '" + name + "' runs past the end of the file (" +
                   std::to_string(raw_offset + raw_size) + " of " + std::to_string(image.size()) + " bytes)");
        }
    }
    return layout;
}

}  // namespace

std::uint32_t pe_checksum(std::string_view image, std::size_t checksum_offset) {
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < image.size(); at += 2) {
        if (at == checksum_offset || at == checksum_offset + 2) continue;
        sum += load_le(image.data() + at, at + 1 < image.size() ? 2 : 1);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + image.size());
}

std::string make_windows_executable(std::string_view stub, std::string_view section, const exe_build_values& values,
                                    const windows_resources& resources) {
    std::optional<pe_layout> found = read_layout(stub);
    if (!found) refuse("not a Windows executable (no MZ header)");
    const pe_layout& layout = *found;
    if ((u16(stub, layout.file_header + 18) & 0x2000) != 0) refuse("it is a DLL, not a launcher executable");
    if (u32(stub, layout.directory(security_directory) + 4) != 0) {
        refuse(
            "it carries an Authenticode signature, which adding the payload would break; "
            "use an unsigned stub and sign the packed executable after packing");
    }
    if (u32(stub, layout.directory(resource_directory) + 4) != 0) {
        refuse("it has resources of its own; the packer writes the version resource, manifest and icons");
    }
    std::uint64_t image_end = 0;
    std::uint64_t first_raw = stub.size();
    for (std::uint16_t i = 0; i < layout.sections; ++i) {
        std::size_t header = layout.section(i);
        if (std::memcmp(stub.data() + header, payload_section_name, sizeof payload_section_name) == 0)
            refuse("it already carries a payload section");
        image_end = std::max<std::uint64_t>(image_end, u32(stub, header + 12) + std::uint64_t{u32(stub, header + 8)});
        if (u32(stub, header + 16) != 0) first_raw = std::min<std::uint64_t>(first_raw, u32(stub, header + 20));
    }
    std::size_t table_end = layout.section(layout.sections + 2);
    if (table_end > layout.size_of_headers || table_end > first_raw) {
        refuse("its headers leave no room for two more section headers");
    }

    // New sections go after the last one, in memory and in the file; anything
    // past the sections in the file (a symbol table) stays where it is.
    std::string out(stub);
    std::uint32_t rsrc_rva = static_cast<std::uint32_t>(align_up(image_end, layout.section_alignment));
    std::string rsrc = make_resource_section(values, resources, rsrc_rva);
    std::uint64_t morvel_rva = align_up(rsrc_rva + rsrc.size(), layout.section_alignment);
    std::uint64_t size_of_image = align_up(morvel_rva + section.size(), layout.section_alignment);
    if (size_of_image > 0xFFFFFFFFu || section.size() > 0xFFFFFFFFu) {
        refuse("the payload does not fit into a PE image (4 GiB at most)");
    }

    std::uint32_t initialized = u32(out, layout.optional_header + 8);
    auto add_section = [&](std::uint16_t index, const char(&name)[8], std::uint64_t rva, std::string_view data) {
        out.resize(align_up(out.size(), layout.file_alignment), '\0');
        std::uint64_t raw_size = align_up(data.size(), layout.file_alignment);
        std::size_t header = layout.section(index);
        std::memset(out.data() + header, 0, section_header_size);
        std::memcpy(out.data() + header, name, 8);
        set_u32(out, header + 8, static_cast<std::uint32_t>(data.size()));
        set_u32(out, header + 12, static_cast<std::uint32_t>(rva));
        set_u32(out, header + 16, static_cast<std::uint32_t>(raw_size));
        set_u32(out, header + 20, static_cast<std::uint32_t>(out.size()));
        set_u32(out, header + 36, read_only_data);
        initialized += static_cast<std::uint32_t>(raw_size);
        out.append(data);
        out.resize(align_up(out.size(), layout.file_alignment), '\0');
    };
    // The name field is 8 bytes, padded with zeros.
    add_section(layout.sections, ".rsrc\0\0", rsrc_rva, rsrc);  // NOLINT(bugprone-string-literal-with-embedded-nul)
    add_section(layout.sections + 1, payload_section_name, morvel_rva, section);

    set_u16(out, layout.file_header + 2, static_cast<std::uint16_t>(layout.sections + 2));
    set_u32(out, layout.optional_header + 8, initialized);
    set_u32(out, layout.optional_header + 56, static_cast<std::uint32_t>(size_of_image));
    set_u32(out, layout.directory(resource_directory), rsrc_rva);
    set_u32(out, layout.directory(resource_directory) + 4, static_cast<std::uint32_t>(rsrc.size()));
    // One stub serves both kinds of build: the subsystem field only tells the
    // loader whether to give the process a console and the console's standard
    // handles (and cmd.exe whether to wait); the entry and all the code after
    // it are the same. So the packer sets it rather than picking another stub.
    if (values.console) set_u16(out, layout.subsystem(), subsystem_console);
    set_u32(out, layout.checksum(), pe_checksum(out, layout.checksum()));
    return out;
}

namespace detail {

// The file range of the .morvel section, for list and verify.
std::optional<section_place> find_pe_payload_section(std::string_view image) {
    std::optional<pe_layout> layout = read_layout(image);
    if (!layout) return std::nullopt;
    for (std::uint16_t i = 0; i < layout->sections; ++i) {
        std::size_t header = layout->section(i);
        if (std::memcmp(image.data() + header, payload_section_name, sizeof payload_section_name) != 0) continue;
        std::uint64_t size = u32(image, header + 8);
        std::uint64_t offset = u32(image, header + 20);
        if (size > u32(image, header + 16) || offset + size > image.size()) {
            throw std::runtime_error("the .morvel section runs past the end of the file");
        }
        return section_place{target_system::windows_x64, offset, size};
    }
    throw std::runtime_error("no payload section (.morvel): a launcher stub carries no payload yet");
}

// A string of the version resource: the value after its key, or nullopt.
std::optional<std::u16string> version_string(std::string_view rsrc, std::u16string_view key) {
    std::string wanted;
    for (char16_t unit : key) detail::append_le(wanted, unit, 2);
    detail::append_le(wanted, 0, 2);
    for (std::size_t at = rsrc.find(wanted); at != std::string_view::npos; at = rsrc.find(wanted, at + 2)) {
        if (at % 2 != 0 || at < 6) continue;
        std::uint16_t units = u16(rsrc, at - 4);  // wValueLength, in units, the terminator included
        std::size_t value = (at + wanted.size() + 3) / 4 * 4;
        std::u16string text;
        for (std::size_t i = 0; i < units && value + 2 * i + 2 <= rsrc.size(); ++i) {
            auto unit = static_cast<char16_t>(u16(rsrc, value + 2 * i));
            if (unit == 0) break;
            text.push_back(unit);
        }
        return text;
    }
    return std::nullopt;
}

std::vector<std::string> verify_pe_image(std::string_view image, const exe_build_values& values) {
    std::vector<std::string> problems;
    std::optional<pe_layout> layout = read_layout(image);
    if (!layout) return {"not a Windows executable"};
    std::uint32_t stored = u32(image, layout->checksum());
    std::uint32_t summed = pe_checksum(image, layout->checksum());
    if (stored != summed) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the PE checksum says 0x%08x, but the file sums to 0x%08x: it was changed after packing",
                      static_cast<unsigned>(stored), static_cast<unsigned>(summed));
        problems.emplace_back(text);
    }
    std::string_view rsrc;
    for (std::uint16_t i = 0; i < layout->sections; ++i) {
        std::size_t header = layout->section(i);
        if (std::memcmp(image.data() + header, ".rsrc\0\0", 8) != 0) continue;
        rsrc = image.substr(u32(image, header + 20), u32(image, header + 16));
    }
    if (rsrc.empty()) {
        problems.emplace_back("it has no resource section, so Windows shows no version for it");
        return problems;
    }
    const std::pair<std::u16string_view, const std::string*> expected[] = {{u"CompanyName", &values.company},
                                                                           {u"ProductName", &values.product},
                                                                           {u"FileVersion", &values.version},
                                                                           {u"ProductVersion", &values.version}};
    for (const auto& [key, value] : expected) {
        std::optional<std::u16string> found = version_string(rsrc, key);
        std::string shown = display_utf8(key);
        if (!found) {
            problems.push_back("the version resource has no " + shown);
        } else if (display_utf8(*found) != *value) {
            problems.push_back("the version resource's " + shown + " is \"" + display_utf8(*found) +
                               "\", but the payload says \"" + *value + "\"");
        }
    }
    return problems;
}

}  // namespace detail
}  // namespace morvel::pack
