// The Linux half of `morvel-pack exe`: grows the stub's payload segment in
// place. The stub is linked so that this segment (its .lrodata) comes last
// in memory and last among the mapped parts of the file, holding only a
// 64-byte placeholder; what follows it in the file (section names, section
// headers) is not mapped and moves back by the growth.
#include "bytes.h"
#include "exe.h"

#include <cstring>

namespace morvel::pack {
namespace {

constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t sht_nobits = 8;
constexpr std::uint64_t shf_alloc = 2;
constexpr std::size_t placeholder_size = 64;

// What is wrong with a stub; exe.cpp tells the user it is about the stub.
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

std::uint64_t get(std::string_view in, std::size_t at, int bytes) { return detail::read_le(in, at, bytes); }
void set(std::string& out, std::size_t at, std::uint64_t value, int bytes) { detail::write_le(out, at, value, bytes); }

struct elf_layout {
    std::uint64_t phoff = 0, shoff = 0;
    std::uint64_t phnum = 0, shnum = 0;
    std::size_t segment = 0;  // program header of the payload segment
    std::uint64_t offset = 0, filesz = 0;
};

std::size_t program_header(const elf_layout& layout, std::uint64_t i) { return layout.phoff + 56 * i; }
std::size_t section_header(const elf_layout& layout, std::uint64_t i) { return layout.shoff + 64 * i; }

std::optional<elf_layout> read_headers(std::string_view image);

// Nullopt when the bytes are no ELF file. Headers that do not fit the file
// make an incomplete stub.
std::optional<elf_layout> read_layout(std::string_view image) {
    try {
        return read_headers(image);
    } catch (const std::runtime_error& fault) {
        throw detail::incomplete_stub(fault.what());
    }
}

std::optional<elf_layout> read_headers(std::string_view image) {
    if (image.size() < 64 || image.substr(0, 4) !=
                                 "\x7f"
                                 "ELF")
        return std::nullopt;
    if (image[4] != 2 || image[5] != 1 || get(image, 18, 2) != 62) refuse("not an x86-64 ELF executable");
    elf_layout layout;
    layout.phoff = get(image, 32, 8);
    layout.shoff = get(image, 40, 8);
    layout.phnum = get(image, 56, 2);
    layout.shnum = get(image, 60, 2);
    if (get(image, 54, 2) != 56 || (layout.shnum && get(image, 58, 2) != 64)) refuse("unexpected ELF header sizes");
    auto past_end = [&](std::uint64_t offset, std::uint64_t size) {
        return offset > image.size() || size > image.size() - offset;
    };
    if (past_end(layout.phoff, 56 * layout.phnum)) refuse("its program headers run past the end of the file");
    if (past_end(layout.shoff, 64 * layout.shnum)) refuse("its section headers run past the end of the file");
    for (std::uint64_t i = 0; i < layout.phnum; ++i) {
        std::size_t header = program_header(layout, i);
        if (get(image, header, 4) == pt_load && past_end(get(image, header + 8, 8), get(image, header + 32, 8))) {
            refuse("its loadable segment " + std::to_string(i) + " runs past the end of the file (" +
                   std::to_string(image.size()) + " bytes)");
        }
    }
    for (std::uint64_t i = 0; i < layout.shnum; ++i) {
        std::size_t header = section_header(layout, i);
        if (get(image, header + 4, 4) != sht_nobits &&
            past_end(get(image, header + 24, 8), get(image, header + 32, 8))) {
            refuse("its section " + std::to_string(i) + " runs past the end of the file (" +
                   std::to_string(image.size()) + " bytes)");
        }
    }
    bool found = false;
    for (std::uint64_t i = 0; i < layout.phnum; ++i) {
        std::size_t header = program_header(layout, i);
        if (get(image, header, 4) != pt_load) continue;
        std::uint64_t offset = get(image, header + 8, 8);
        std::uint64_t filesz = get(image, header + 32, 8);
        constexpr std::size_t name_size = sizeof payload_section_name;
        if (filesz < name_size || offset + name_size > image.size() ||
            std::memcmp(image.data() + offset, payload_section_name, name_size) != 0) {
            continue;
        }
        layout.segment = header;
        layout.offset = offset;
        layout.filesz = filesz;
        found = true;
    }
    if (!found) refuse("it has no payload placeholder (a loadable segment starting with \".morvel\")");
    return layout;
}

}  // namespace

std::string make_linux_executable(std::string_view stub, std::string_view section) {
    std::optional<elf_layout> found = read_layout(stub);
    if (!found) refuse("not a Linux executable (no ELF header)");
    const elf_layout& layout = *found;
    std::uint64_t vaddr = get(stub, layout.segment + 16, 8);
    if (layout.filesz != placeholder_size || get(stub, layout.segment + 40, 8) != placeholder_size) {
        refuse("its payload segment is not the bare placeholder (packed already?)");
    }
    std::uint64_t old_end = layout.offset + layout.filesz;
    for (std::uint64_t i = 0; i < layout.phnum; ++i) {
        std::size_t header = program_header(layout, i);
        if (header == layout.segment || get(stub, header, 4) != pt_load) continue;
        if (get(stub, header + 16, 8) > vaddr || get(stub, header + 8, 8) + get(stub, header + 32, 8) > old_end) {
            refuse("its payload segment is not the last loadable one");
        }
    }
    if (old_end > stub.size() || layout.phoff >= layout.offset) refuse("unexpected ELF layout");

    // Everything behind the segment in the file moves back by a multiple of
    // 16, which keeps the alignment of the section headers and of any data.
    std::uint64_t growth = (section.size() - placeholder_size + 15) / 16 * 16;
    std::string out;
    out.reserve(stub.size() + growth);
    out.append(stub.substr(0, layout.offset));
    out.append(section);
    out.append(growth - (section.size() - placeholder_size), '\0');
    out.append(stub.substr(old_end));

    set(out, layout.segment + 32, section.size(), 8);
    set(out, layout.segment + 40, section.size(), 8);
    if (layout.shoff >= old_end) set(out, 40, layout.shoff + growth, 8);
    elf_layout moved = layout;
    moved.shoff = layout.shoff >= old_end ? layout.shoff + growth : layout.shoff;
    for (std::uint64_t i = 0; i < layout.shnum; ++i) {
        std::size_t header = section_header(moved, i);
        std::uint64_t offset = get(out, header + 24, 8);
        if (offset == layout.offset && get(out, header + 4, 4) != sht_nobits && (get(out, header + 8, 8) & shf_alloc)) {
            set(out, header + 32, section.size(), 8);
        } else if (offset >= old_end && get(out, header + 4, 4) != sht_nobits) {
            if (get(out, header + 8, 8) & shf_alloc) refuse("a mapped section follows its payload segment");
            set(out, header + 24, offset + growth, 8);
        }
    }
    return out;
}

namespace detail {

std::optional<section_place> find_elf_payload_section(std::string_view image) {
    std::optional<elf_layout> layout = read_layout(image);
    if (!layout) return std::nullopt;
    if (layout->offset + layout->filesz > image.size())
        throw std::runtime_error("the payload segment runs past the end of the file");
    return section_place{target_system::linux_x64, layout->offset, layout->filesz};
}

}  // namespace detail
}  // namespace morvel::pack
