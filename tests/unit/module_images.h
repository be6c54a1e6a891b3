// The smallest module images the packer's module check accepts, made in
// memory with knobs for each thing it looks at: a PE32+ DLL with one section
// holding the export and import directories, and an ELF64 shared object with
// a dynamic symbol table and a dynamic section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/little_endian.h"

namespace module_images {

inline void put(std::string& out, std::size_t at, std::uint64_t value, unsigned bytes) {
    if (out.size() < at + bytes) out.resize(at + bytes, '\0');
    store_le(out.data() + at, value, bytes);
}

struct pe_shape {
    std::uint16_t machine = 0x8664;
    std::uint16_t characteristics = 0x2022;  // DLL, large-address aware, executable
    std::vector<std::string> exports = {"run_code"};
    std::vector<std::string> imports = {"KERNEL32.dll"};
};

// Layout: headers up to 0x200, then one section at RVA 0x1000 holding the
// export directory (40 bytes), the name table, the import descriptors and all
// the strings.
inline std::string pe(const pe_shape& shape) {
    constexpr std::size_t optional_header = 0x58, optional_size = 240, headers_end = 0x200;
    constexpr std::uint32_t section_rva = 0x1000;
    std::string data;
    std::size_t names = 40;
    std::size_t descriptors = names + 4 * shape.exports.size();
    std::size_t strings = descriptors + 20 * (shape.imports.size() + 1);
    auto add_string = [&](const std::string& text) {
        std::size_t at = std::max(data.size(), strings);
        data.resize(at);
        data += text;
        data += '\0';
        return static_cast<std::uint32_t>(section_rva + at);
    };
    data.resize(strings);
    put(data, 24, shape.exports.size(), 4);
    put(data, 32, section_rva + names, 4);
    for (std::size_t i = 0; i < shape.exports.size(); ++i) put(data, names + 4 * i, add_string(shape.exports[i]), 4);
    for (std::size_t i = 0; i < shape.imports.size(); ++i) {
        put(data, descriptors + 20 * i + 12, add_string(shape.imports[i]), 4);
        put(data, descriptors + 20 * i + 16, section_rva, 4);  // first thunk: any non-zero RVA
    }

    std::string image(headers_end, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    put(image, 0x3c, 0x40, 4);
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    put(image, 0x44, shape.machine, 2);
    put(image, 0x46, 1, 2);  // sections
    put(image, 0x54, optional_size, 2);
    put(image, 0x56, shape.characteristics, 2);
    put(image, optional_header, 0x20b, 2);
    put(image, optional_header + 60, headers_end, 4);   // size of headers
    put(image, optional_header + 108, 16, 4);           // data directories
    put(image, optional_header + 112, section_rva, 4);  // export directory
    put(image, optional_header + 116, 40, 4);
    put(image, optional_header + 120, section_rva + descriptors, 4);  // import directory
    put(image, optional_header + 124, 20 * (shape.imports.size() + 1), 4);
    std::size_t section = optional_header + optional_size;
    image.replace(section, 6, ".rdata");
    put(image, section + 8, data.size(), 4);
    put(image, section + 12, section_rva, 4);
    put(image, section + 16, data.size(), 4);
    put(image, section + 20, headers_end, 4);
    return image + data;
}

struct elf_symbol {
    std::string name;
    std::uint8_t info = 0x12;   // global function
    std::uint8_t other = 0;     // default visibility
    std::uint16_t section = 7;  // defined (any index but 0)
};

struct elf_shape {
    std::uint8_t elf_class = 2;
    std::uint16_t type = 3;  // ET_DYN
    std::uint16_t machine = 62;
    std::vector<elf_symbol> symbols = {{"run_code"}};
    std::vector<std::string> needed = {"libc.so.6"};
    std::string runpath = "$ORIGIN";
    std::uint64_t flags_1 = 0;
};

// Layout: the ELF header, .dynstr, .dynsym, .dynamic, then the four section
// headers (null, .dynstr, .dynsym, .dynamic).
inline std::string elf(const elf_shape& shape) {
    std::string strings(1, '\0');
    auto add_string = [&](const std::string& text) {
        std::size_t at = strings.size();
        strings += text;
        strings += '\0';
        return at;
    };
    std::string symbols(24, '\0');
    for (const elf_symbol& symbol : shape.symbols) {
        std::string entry(24, '\0');
        put(entry, 0, add_string(symbol.name), 4);
        entry[4] = static_cast<char>(symbol.info);
        entry[5] = static_cast<char>(symbol.other);
        put(entry, 6, symbol.section, 2);
        put(entry, 8, 0x1000, 8);
        symbols += entry;
    }
    std::string dynamic;
    auto add_entry = [&](std::int64_t tag, std::uint64_t value) {
        std::size_t at = dynamic.size();
        put(dynamic, at, static_cast<std::uint64_t>(tag), 8);
        put(dynamic, at + 8, value, 8);
    };
    for (const std::string& library : shape.needed) add_entry(1, add_string(library));
    if (!shape.runpath.empty()) add_entry(29, add_string(shape.runpath));
    if (shape.flags_1 != 0) add_entry(0x6ffffffb, shape.flags_1);
    add_entry(0, 0);

    std::string image(64, '\0');
    image.replace(0, 4,
                  "\x7f"
                  "ELF");
    image[4] = static_cast<char>(shape.elf_class);
    image[5] = 1;  // little-endian
    image[6] = 1;
    put(image, 16, shape.type, 2);
    put(image, 18, shape.machine, 2);
    put(image, 20, 1, 4);
    std::size_t strings_at = image.size();
    image += strings;
    std::size_t symbols_at = image.size();
    image += symbols;
    std::size_t dynamic_at = image.size();
    image += dynamic;
    std::size_t table = image.size();
    put(image, 40, table, 8);
    put(image, 52, 64, 2);
    put(image, 58, 64, 2);
    put(image, 60, 4, 2);
    image.resize(table + 4 * 64, '\0');
    auto header = [&](std::size_t index, std::uint32_t type, std::size_t offset, std::size_t size, std::uint32_t link,
                      std::uint64_t entry_size) {
        std::size_t at = table + 64 * index;
        put(image, at + 4, type, 4);
        put(image, at + 24, offset, 8);
        put(image, at + 32, size, 8);
        put(image, at + 40, link, 4);
        put(image, at + 56, entry_size, 8);
    };
    header(1, 3, strings_at, strings.size(), 0, 0);
    header(2, 11, symbols_at, symbols.size(), 1, 24);
    header(3, 6, dynamic_at, dynamic.size(), 1, 16);
    return image;
}

}  // namespace module_images
