// The module's headers, read by hand: a PE image (DOS stub, COFF header,
// PE32+ optional header, section table, export and import directories) or an
// ELF64 file (file header, section headers, dynamic symbols, dynamic section).
// Only what the launcher relies on is read, and every offset is checked
// against the file before it is followed.
#include "module_check.h"

#include "internal.h"
#include "platform.h"

#include "platform/little_endian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace morvel::pack {
namespace {

// Compared byte for byte with the export names of both formats, so a C++ function whose name is
// mangled does not match; the refusal texts ask for extern "C" for that reason.
constexpr std::string_view entry_point = "run_code";
// Longer names than this are no file names the loader could look up.
constexpr std::size_t max_library_name = 260;
// Symbol names: C++ ones run long, but not this long.
constexpr std::size_t max_symbol_name = 65536;
// More descriptors than this mean the terminating one is missing.
constexpr std::size_t max_import_descriptors = 65536;

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the buffer of 24
// holds any 64-bit value.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Being [[noreturn]], it can stand as the last statement of functions that return a value, such as
// module_bytes::text and pe_image::locate. The message begins with a verb because check_module
// puts "module '...'" in front of it.
[[noreturn]] void damaged(const std::string& what, std::uint64_t offset) {
    throw module_refusal("is damaged: " + what + " (at byte offset " + std::to_string(offset) + ")");
}

// Little-endian reads that refuse to leave the file.
class module_bytes {
public:
    // Keeps a view, not a copy: the data must outlive this object. pe_image and elf_file in turn
    // hold references to it.
    explicit module_bytes(std::string_view data) : data_(data) {}

    std::uint64_t size() const { return data_.size(); }

    // Throws unless [offset, offset + count) lies inside the file.
    void need(std::uint64_t offset, std::uint64_t count, const char* what) const {
        // Written as a subtraction because offset + count could wrap around for hostile 64-bit
        // values. In a file of 100 bytes, offset 90 with count 10 passes and count 11 throws; the
        // first test keeps the subtraction from going below zero.
        if (offset > data_.size() || count > data_.size() - offset) {
            damaged(std::string(what) + " lies past the end of the file (" + std::to_string(data_.size()) + " bytes)",
                    offset);
        }
    }

    std::uint64_t read(std::uint64_t offset, unsigned count, const char* what) const {
        need(offset, count, what);
        return load_le(data_.data() + offset, count);
    }
    std::uint16_t u16(std::uint64_t offset, const char* what) const {
        return static_cast<std::uint16_t>(read(offset, 2, what));
    }
    std::uint32_t u32(std::uint64_t offset, const char* what) const {
        return static_cast<std::uint32_t>(read(offset, 4, what));
    }
    std::uint64_t u64(std::uint64_t offset, const char* what) const { return read(offset, 8, what); }

    // A zero-terminated string that starts at offset and ends before `end`
    // (at most `limit` bytes long).
    std::string text(std::uint64_t offset, std::uint64_t end, std::size_t limit, const char* what) const {
        // A table's claimed end may lie past the file, so it is cut to the file size; after that
        // every index in the loop is valid.
        end = std::min<std::uint64_t>(end, data_.size());
        if (offset >= end) damaged(std::string(what) + " lies outside its table", offset);
        // One byte more than the limit is looked at, for the terminator: with limit 260 a name of
        // exactly 260 bytes is accepted and one of 261 is refused.
        std::uint64_t stop = std::min<std::uint64_t>(end, offset + limit + 1);
        for (std::uint64_t at = offset; at < stop; ++at) {
            if (data_[at] == '\0') return std::string(data_.substr(offset, at - offset));
        }
        // Reached both when the table ends before a zero byte and when the string is longer than
        // the limit; the message is the same for both.
        damaged(std::string(what) + " has no end", offset);
    }

private:
    std::string_view data_;
};

// The machines a module may be built for, by their PE and ELF numbers.
struct module_machine {
    std::uint16_t pe, elf;
    const char* name;
};
constexpr module_machine known_machines[] = {
    {0x14c, 3, "32-bit x86"},  {0x8664, 62, "x86-64"},  {0xaa64, 183, "ARM64"},
    {0x1c4, 40, "32-bit ARM"}, {0x5064, 243, "RISC-V"},
};

// Only used to word refusals. A machine that is not in the table is shown by number, in decimal
// for ELF and in hexadecimal for PE, as each format's constants are usually written.
std::string machine_name(std::uint16_t code, bool elf) {
    for (const module_machine& machine : known_machines) {
        if ((elf ? machine.elf : machine.pe) == code) return machine.name;
    }
    return "machine " + (elf ? std::to_string(code) : hex(code));
}

// --- PE --------------------------------------------------------------------------

constexpr std::uint16_t machine_amd64 = 0x8664;
// The bit in the COFF characteristics that tells a DLL from a program; both are otherwise the same
// kind of image.
constexpr std::uint16_t dll_characteristic = 0x2000;
// Marks the 64-bit layout of the optional header. The fixed offsets used in read_pe, such as 108
// and 112, hold for this layout only.
constexpr std::uint16_t pe32_plus_magic = 0x20b;

// The four fields stand in the order they have in a section header, from byte 8 on, and read_pe
// fills them by position. Reordering them here would silently swap values there.
struct pe_section {
    std::uint32_t virtual_size, virtual_address, raw_size, raw_offset;
};

// Turns RVAs, the addresses an image uses once loaded, into offsets in the file. The two differ
// because sections are aligned differently in memory and on disk. It holds a reference to the
// bytes, which must outlive it.
class pe_image {
public:
    pe_image(const module_bytes& bytes, std::uint32_t headers_size, std::vector<pe_section> sections)
        : bytes_(bytes), headers_size_(headers_size), sections_(std::move(sections)) {}

    // File offset of an RVA and the end of the raw data it lies in, so that
    // a string or table starting there is read within that data only.
    std::pair<std::uint64_t, std::uint64_t> locate(std::uint64_t rva, const char* what) const {
        for (const pe_section& section : sections_) {
            std::uint64_t start = section.virtual_address;
            // Either size can be the larger one: the virtual size when the section ends in
            // zero-filled data, the raw size when the file pads it to its alignment. The larger
            // one covers both.
            std::uint64_t span = std::max(section.virtual_size, section.raw_size);
            if (rva >= start && rva - start < span) {
                // Take a section at RVA 0x1000 with raw offset 0x400, raw size 0x200 and virtual
                // size 0x1000. RVA 0x1010 gives offset 0x410 with end 0x600, while RVA 0x1300 is
                // inside the section but has no byte in the file and ends up refused.
                if (rva - start >= section.raw_size) break;  // in the zero-filled tail: no bytes in the file
                std::uint64_t end = std::uint64_t{section.raw_offset} + section.raw_size;
                // Checked when a section is first followed, not for all sections up front, so a
                // bad section that nothing here refers to does not refuse the module.
                bytes_.need(section.raw_offset, section.raw_size, "a section's data");
                return {section.raw_offset + (rva - start), end};
            }
        }
        // The headers are mapped at the start of the image with RVA equal to file offset, so an
        // address below their size needs no translation. Sections are tried first.
        if (rva < headers_size_ && rva < bytes_.size())
            return {rva, std::min<std::uint64_t>(headers_size_, bytes_.size())};
        damaged(std::string(what) + " (RVA " + hex(rva) + ") lies in no section of the file", rva);
    }

    std::uint32_t u32_at(std::uint64_t rva, const char* what) const {
        auto [offset, end] = locate(rva, what);
        // locate returns an offset below its end, so the subtraction cannot wrap. Without this
        // test the four bytes could run on into the data of the next section, which need not
        // follow in memory.
        if (end - offset < 4) damaged(std::string(what) + " runs past its section", offset);
        return bytes_.u32(offset, what);
    }

    std::string text_at(std::uint64_t rva, std::size_t limit, const char* what) const {
        auto [offset, end] = locate(rva, what);
        return bytes_.text(offset, end, limit, what);
    }

private:
    const module_bytes& bytes_;
    std::uint32_t headers_size_;
    std::vector<pe_section> sections_;
};

// Goes through the name table from start to end, so it does not depend on the names being sorted.
// Functions exported by ordinal alone have no entry there and are not found.
bool pe_exports(const module_bytes& bytes, const pe_image& image, std::uint32_t directory_rva,
                std::string_view wanted) {
    if (directory_rva == 0) return false;
    // Offset 24 holds the number of names and offset 32 the RVA of an array with one 4-byte RVA
    // per name.
    std::uint32_t names = image.u32_at(directory_rva + 24, "the export directory");
    std::uint32_t names_rva = image.u32_at(directory_rva + 32, "the export directory");
    // Each name needs at least its 4-byte table entry, so a file of 4000 bytes cannot hold more
    // than 1000. This stops a made-up count before the loop starts.
    if (names > bytes.size() / 4) damaged("the export directory claims more names than the file holds", directory_rva);
    for (std::uint32_t i = 0; i < names; ++i) {
        // The index is widened to 64 bits before it is multiplied and added, so a large table
        // address cannot wrap back into the image.
        std::uint32_t name_rva = image.u32_at(names_rva + std::uint64_t{4} * i, "the export name table");
        if (image.text_at(name_rva, max_symbol_name, "an export name") == wanted) return true;
    }
    return false;
}

// Lists the library names in the order of the directory, without removing duplicates. Only the
// ordinary import directory is passed in, so delay-loaded libraries, which have a directory of
// their own, do not appear.
std::vector<std::string> pe_imports(const pe_image& image, std::uint32_t directory_rva) {
    std::vector<std::string> imports;
    if (directory_rva == 0) return imports;
    for (std::size_t i = 0;; ++i) {
        // The array has no stored length and ends with an empty descriptor. The bound ends the
        // loop even when the file supplies no such descriptor within the first 65536.
        if (i == max_import_descriptors) damaged("the import directory has no end", directory_rva);
        std::uint64_t descriptor = directory_rva + std::uint64_t{20} * i;
        std::uint32_t lookup = image.u32_at(descriptor, "an import descriptor");
        std::uint32_t name = image.u32_at(descriptor + 12, "an import descriptor");
        std::uint32_t thunks = image.u32_at(descriptor + 16, "an import descriptor");
        if (name == 0 && thunks == 0 && lookup == 0) break;
        imports.push_back(image.text_at(name, max_library_name, "an imported library's name"));
    }
    return imports;
}

module_info read_pe(const module_bytes& bytes, bool needs_entry) {
    std::uint32_t pe_offset = bytes.u32(0x3c, "the DOS header");
    if (bytes.u32(pe_offset, "the PE header") != 0x4550) {
        throw module_refusal("is an MS-DOS program without a PE header, not a DLL");
    }
    std::uint64_t coff = std::uint64_t{pe_offset} + 4;
    std::uint16_t machine = bytes.u16(coff, "the COFF header");
    std::uint16_t section_count = bytes.u16(coff + 2, "the COFF header");
    std::uint16_t optional_size = bytes.u16(coff + 16, "the COFF header");
    std::uint16_t characteristics = bytes.u16(coff + 18, "the COFF header");
    bool dll = (characteristics & dll_characteristic) != 0;
    if (machine != machine_amd64 || !dll) {
        throw module_refusal("is " + std::string(dll ? "a " : "a program, not a DLL, for ") +
                             machine_name(machine, false) + (dll ? " DLL" : "") +
                             "; the launcher is x86-64 and loads only x86-64 DLLs");
    }
    std::uint64_t optional = coff + 20;
    if (bytes.u16(optional, "the optional header") != pe32_plus_magic) {
        damaged("an x86-64 image without a PE32+ optional header", optional);
    }
    constexpr std::uint64_t directories_offset = 112;
    if (optional_size < directories_offset) damaged("the optional header is too short", optional);
    std::uint32_t headers_size = bytes.u32(optional + 60, "the optional header");
    std::uint32_t directory_count = bytes.u32(optional + 108, "the optional header");
    if (directory_count > (optional_size - directories_offset) / 8) {
        damaged("the optional header claims more data directories than it holds", optional + 108);
    }
    auto directory = [&](std::uint32_t index) -> std::uint32_t {
        return index < directory_count ? bytes.u32(optional + directories_offset + 8 * index, "a data directory") : 0;
    };

    std::uint64_t table = optional + optional_size;
    bytes.need(table, std::uint64_t{40} * section_count, "the section table");
    std::vector<pe_section> sections;
    for (std::uint16_t i = 0; i < section_count; ++i) {
        std::uint64_t entry = table + std::uint64_t{40} * i;
        sections.push_back({bytes.u32(entry + 8, "a section header"), bytes.u32(entry + 12, "a section header"),
                            bytes.u32(entry + 16, "a section header"), bytes.u32(entry + 20, "a section header")});
    }
    pe_image image(bytes, headers_size, std::move(sections));

    module_info info;
    info.target = target_system::windows_x64;
    if (needs_entry && !pe_exports(bytes, image, directory(0), entry_point)) {
        throw module_refusal(
            "exports no run_code, the function the launcher calls (declare it extern \"C\" "
            "__declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*))");
    }
    info.imports = pe_imports(image, directory(1));
    return info;
}

// --- ELF ---------------------------------------------------------------------------

constexpr std::uint16_t elf_shared = 3;
// The ELF number for x86-64, also listed in known_machines; this constant decides what is
// accepted, the table only names what is refused.
constexpr std::uint16_t elf_machine_x86_64 = 62;
constexpr std::uint32_t section_dynsym = 11;
constexpr std::uint32_t section_dynamic = 6;
constexpr std::int64_t tag_needed = 1;
constexpr std::int64_t tag_rpath = 15;
constexpr std::int64_t tag_runpath = 29;
constexpr std::int64_t tag_flags1 = 0x6ffffffb;
// A bit in the value of the DT_FLAGS_1 entry. It is what tells a position-independent program from
// a shared object, since both have the file type 3.
constexpr std::uint64_t flag_pie = 0x08000000;

// The parts of a section header that are used here, in the order elf_file's constructor fills
// them. `link` is the index of another section; for symbols and the dynamic section that is their
// string table.
struct elf_section {
    std::uint32_t type;
    std::uint64_t offset, size, entry_size;
    std::uint32_t link;
};

class elf_file {
public:
    // Reads all section headers at once, so that later lookups by type or by link index work on
    // the vector. Expects a 64-bit little-endian file, which read_elf has made sure of before.
    explicit elf_file(const module_bytes& bytes) : bytes_(bytes) {
        std::uint64_t table = bytes.u64(40, "the ELF header");
        std::uint16_t entry_size = bytes.u16(58, "the ELF header");
        std::uint64_t count = bytes.u16(60, "the ELF header");
        if (table == 0) throw module_refusal("has no section headers, so its dynamic symbols cannot be checked");
        if (entry_size != 64) damaged("section headers of " + std::to_string(entry_size) + " bytes, not 64", 58);
        // When there are too many sections for the 16-bit field, it holds 0 and the real count
        // stands in the size field of the first section header, at byte 32.
        if (count == 0) count = bytes.u64(table + 32, "the first section header");  // extended numbering
        // Has to precede the multiplication in the next check: a 64-bit count taken from the file
        // could make count * 64 wrap to a small number.
        if (count > bytes.size() / 64) damaged("the section count is larger than the file", 60);
        bytes.need(table, count * 64, "the section header table");
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t at = table + 64 * i;
            sections_.push_back({bytes.u32(at + 4, "a section header"), bytes.u64(at + 24, "a section header"),
                                 bytes.u64(at + 32, "a section header"), bytes.u64(at + 56, "a section header"),
                                 bytes.u32(at + 40, "a section header")});
        }
    }

    // Returns the first section of the type, or nullptr. The pointer goes into sections_, which
    // does not change after construction, and is valid as long as this object.
    const elf_section* find(std::uint32_t type) const {
        for (const elf_section& section : sections_) {
            if (section.type == type) return &section;
        }
        return nullptr;
    }

    // The section's bytes must lie in the file; SHT_NOBITS would have none.
    const elf_section& checked(const elf_section& section, std::uint64_t entry_size, const char* what) const {
        if (entry_size != 0 && section.entry_size != entry_size) {
            damaged(std::string(what) + " has entries of " + std::to_string(section.entry_size) + " bytes",
                    section.offset);
        }
        bytes_.need(section.offset, section.size, what);
        return section;
    }

    // The string table a section links to, and a string in it.
    std::string text(const elf_section& owner, std::uint64_t index, const char* what) const {
        // The link comes from the file and is used as an index, so it is tested against the
        // sections that were read.
        if (owner.link >= sections_.size()) damaged(std::string(what) + ": the string table is missing", owner.offset);
        const elf_section& strings = checked(sections_[owner.link], 0, "a string table");
        if (index >= strings.size) damaged(std::string(what) + " lies outside its string table", strings.offset);
        return bytes_.text(strings.offset + index, strings.offset + strings.size, max_symbol_name, what);
    }

private:
    const module_bytes& bytes_;
    std::vector<elf_section> sections_;
};

bool elf_exports(const module_bytes& bytes, const elf_file& file, std::string_view wanted) {
    const elf_section* found = file.find(section_dynsym);
    if (found == nullptr) return false;
    const elf_section& symbols = file.checked(*found, 24, "the dynamic symbol table");
    // A symbol takes 24 bytes: name index at 0, type and binding at 4, visibility at 5, section at
    // 6. The condition leaves out an incomplete entry at the end.
    for (std::uint64_t at = symbols.offset; at + 24 <= symbols.offset + symbols.size; at += 24) {
        std::uint8_t info = static_cast<std::uint8_t>(bytes.read(at + 4, 1, "a symbol"));
        std::uint8_t visibility = static_cast<std::uint8_t>(bytes.read(at + 5, 1, "a symbol")) & 3;
        std::uint16_t section = bytes.u16(at + 6, "a symbol");
        // The byte packs two values: 0x12 is binding 1 (global) and type 2 (function).
        unsigned binding = info >> 4, type = info & 0xf;
        bool callable = type == 2 /* FUNC */ || type == 10 /* GNU_IFUNC */;
        // Accepts global and weak symbols of default or protected visibility, the ones other
        // modules can look up. Local, hidden and internal symbols do not count as exports.
        bool visible = (binding == 1 || binding == 2) && (visibility == 0 || visibility == 3);
        // Section 0 marks a symbol the file needs from elsewhere, so a module that merely calls
        // run_code does not pass. The name is read last, which means a bad name on a symbol
        // already ruled out does no harm.
        if (section != 0 && callable && visible &&
            file.text(symbols, bytes.u32(at, "a symbol"), "a symbol name") == wanted) {
            return true;
        }
    }
    return false;
}

// Appends to `out` and drops empty pieces: "a::b" gives "a" and "b". Without a colon, find returns
// npos, which min turns into the text's size; start then lies one past it and the loop ends.
void split_run_path(const std::string& text, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = std::min(text.find(':', start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

module_info read_elf(const module_bytes& bytes, bool needs_entry) {
    bytes.need(0, 64, "the ELF header");
    if (bytes.read(4, 1, "the ELF header") != 2) {
        throw module_refusal("is a 32-bit ELF file; the launcher is x86-64 and loads only x86-64 shared objects");
    }
    if (bytes.read(5, 1, "the ELF header") != 1)
        throw module_refusal("is a big-endian ELF file, not an x86-64 shared object");
    std::uint16_t type = bytes.u16(16, "the ELF header");
    std::uint16_t machine = bytes.u16(18, "the ELF header");
    if (machine != elf_machine_x86_64) {
        throw module_refusal("is an ELF file for " + machine_name(machine, true) +
                             "; the launcher is x86-64 and loads only x86-64 shared objects");
    }
    if (type != elf_shared) {
        throw module_refusal(type == 2   ? "is a program (an ELF executable), not a shared object"
                             : type == 1 ? "is an object file, not a shared object (link it with -shared)"
                                         : "is an ELF file of type " + std::to_string(type) + ", not a shared object");
    }
    elf_file file(bytes);
    module_info info;
    info.target = target_system::linux_x64;
    std::vector<std::string> rpath;
    bool has_runpath = false;
    if (const elf_section* found = file.find(section_dynamic)) {
        const elf_section& dynamic = file.checked(*found, 16, "the dynamic section");
        for (std::uint64_t at = dynamic.offset; at + 16 <= dynamic.offset + dynamic.size; at += 16) {
            auto tag = static_cast<std::int64_t>(bytes.u64(at, "a dynamic entry"));
            std::uint64_t value = bytes.u64(at + 8, "a dynamic entry");
            if (tag == 0) break;
            if (tag == tag_needed) info.imports.push_back(file.text(dynamic, value, "a needed library's name"));
            if (tag == tag_runpath) {
                has_runpath = true;
                split_run_path(file.text(dynamic, value, "the run path"), info.run_paths);
            }
            if (tag == tag_rpath) split_run_path(file.text(dynamic, value, "the run path"), rpath);
            if (tag == tag_flags1 && (value & flag_pie) != 0) {
                throw module_refusal(
                    "is a position-independent program, not a shared object (the loader refuses to "
                    "load it as a library)");
            }
        }
    }
    // The loader ignores DT_RPATH when DT_RUNPATH is present.
    if (!has_runpath) info.run_paths = std::move(rpath);
    if (needs_entry && !elf_exports(bytes, file, entry_point)) {
        throw module_refusal(
            "exports no run_code in its dynamic symbols, the function the launcher calls (declare it "
            "extern \"C\" __attribute__((visibility(\"default\"))))");
    }
    return info;
}

// Changes A to Z only and asks no locale. Bytes of multi-byte UTF-8 characters are all above that
// range and stay as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// substr cuts at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// DLLs of every Windows installation from Windows 7 on (ucrtbase from 10 on,
// and as an update before). The Visual C++ runtime (vcruntime*, msvcp*, ...)
// is not among them: a fresh system lacks it until its redistributable is
// installed, so it belongs in APP_DIR or linked statically.
constexpr const char* windows_system[] = {
    "advapi32.dll", "bcrypt.dll",   "cfgmgr32.dll", "combase.dll",    "comctl32.dll", "comdlg32.dll", "crypt32.dll",
    "d2d1.dll",     "d3d11.dll",    "d3d12.dll",    "d3d9.dll",       "dbghelp.dll",  "dinput8.dll",  "dnsapi.dll",
    "dwmapi.dll",   "dwrite.dll",   "dxgi.dll",     "gdi32.dll",      "gdiplus.dll",  "glu32.dll",    "hid.dll",
    "imm32.dll",    "iphlpapi.dll", "kernel32.dll", "kernelbase.dll", "mpr.dll",      "msimg32.dll",  "msvcrt.dll",
    "mswsock.dll",  "ncrypt.dll",   "netapi32.dll", "normaliz.dll",   "ntdll.dll",    "ole32.dll",    "oleacc.dll",
    "oleaut32.dll", "opengl32.dll", "powrprof.dll", "propsys.dll",    "psapi.dll",    "rpcrt4.dll",   "secur32.dll",
    "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",    "ucrtbase.dll", "urlmon.dll",   "user32.dll",
    "userenv.dll",  "usp10.dll",    "uxtheme.dll",  "version.dll",    "winhttp.dll",  "wininet.dll",  "winmm.dll",
    "winspool.drv", "wintrust.dll", "winusb.dll",   "ws2_32.dll",     "wsock32.dll",  "wtsapi32.dll", "xinput1_4.dll",
};

// The C and C++ runtime of every glibc system.
constexpr const char* linux_system[] = {
    "ld-linux-x86-64.so.2", "libanl.so.1",    "libc.so.6",  "libdl.so.2",     "libgcc_s.so.1", "libm.so.6",
    "libpthread.so.0",      "libresolv.so.2", "librt.so.1", "libstdc++.so.6", "libutil.so.1",
};

// Where the build machine's own loader finds libraries without a run path.
constexpr const char* linux_library_directories[] = {
    "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};

// Expects a name already in lower case; matching by prefix covers the numbered versions, such as
// vcruntime140.dll and vcruntime140_1.dll.
bool is_visual_cpp_runtime(std::string_view lower) {
    return starts_with(lower, "vcruntime") || starts_with(lower, "msvcp") || starts_with(lower, "concrt") ||
           starts_with(lower, "vccorlib");
}

// The GCC and MinGW-w64 runtime DLLs a mingw build links by default.
bool is_mingw_runtime(std::string_view lower) {
    constexpr const char* runtime[] = {"libstdc++-", "libgcc_s_",  "libwinpthread-", "libgomp-",
                                       "libssp-",    "libatomic-", "libquadmath-",   "libgfortran-"};
    return std::any_of(std::begin(runtime), std::end(runtime),
                       [&](const char* prefix) { return starts_with(lower, prefix); });
}

// Asks the machine that runs the packer, not the one the module will run on. Symbolic links are
// followed, as sonames usually are links, and a path that cannot be examined counts as absent.
bool on_build_machine_library_path(std::string_view name) {
    for (const char* directory : linux_library_directories) {
        std::error_code ignored;
        if (fs::is_regular_file(fs::path(directory) / detail::path_from_utf8(name), ignored)) return true;
    }
    return false;
}

// In one piece, read straight into place: modules run to hundreds of MiB.
std::string read_whole(const fs::path& path) {
    // Opened at the end, so that tellg gives the size and the string can be allocated once.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open it");
    std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot read it");
    std::string data(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(data.data(), size);
    // Catches a file that became shorter after its size was taken. The messages here do not name
    // the file; check_module adds that.
    if (in.gcount() != size) throw std::runtime_error("cannot read it");
    return data;
}

// Gives an empty string for a file at the top; joined accepts that as its directory.
std::u16string directory_of(const std::u16string& stored) {
    std::size_t cut = stored.rfind(name_separator);
    return cut == std::u16string::npos ? std::u16string() : stored.substr(0, cut);
}

// Adds no separator after an empty directory, because the lookup in missing_imports compares whole
// names and a leading separator would never match.
std::u16string joined(const std::u16string& directory, const std::u16string& name) {
    return directory.empty() ? name : directory + name_separator + name;
}

// A stored directory name, '..' and '.' resolved; nullopt when it leaves the top.
std::optional<std::u16string> normalized(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(u"\\/", start);
        if (end == std::u16string::npos) end = path.size();
        std::u16string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::u16string out;
    for (const std::u16string& part : parts) out = joined(out, part);
    return out;
}

// Where the loader looks for `name` inside the unpacked application when
// `importer` needs it. Windows looks in the directory of the module being
// loaded (for its libraries' imports too) and in the unpack directory, which
// the launcher adds; Linux in the importer's own run path.
std::vector<std::u16string> search_places(target_system target, const std::u16string& module,
                                          const std::u16string& importer, const std::vector<std::string>& run_paths,
                                          const std::u16string& name) {
    if (target == target_system::windows_x64) return {joined(directory_of(module), name), name};
    std::u16string directory = directory_of(importer);
    std::vector<std::u16string> places;
    for (const std::string& entry : run_paths) {
        std::string_view rest;
        if (starts_with(entry, "$ORIGIN"))
            rest = std::string_view{entry}.substr(7);
        else if (starts_with(entry, "${ORIGIN}"))
            rest = std::string_view{entry}.substr(9);
        else
            continue;
        std::optional<std::u16string> suffix = utf8_to_utf16(rest);
        if (!suffix) continue;
        if (std::optional<std::u16string> place = normalized(directory + u"\\" + *suffix)) {
            places.push_back(joined(*place, name));
        }
    }
    return places;
}

}  // namespace

const char* target_name(target_system target) { return target == target_system::windows_x64 ? "windows" : "linux"; }

std::optional<target_system> parse_target(std::string_view text) {
    if (text == "windows") return target_system::windows_x64;
    if (text == "linux") return target_system::linux_x64;
    return std::nullopt;
}

std::optional<target_system> image_kind(std::string_view data) {
    if (data.substr(0, 2) == "MZ") return target_system::windows_x64;
    if (data.substr(0, 4) ==
        "\x7f"
        "ELF")
        return target_system::linux_x64;
    return std::nullopt;
}

module_info read_library(std::string_view data, target_system target) {
    std::optional<target_system> kind = image_kind(data);
    if (!kind) throw module_refusal("is no image");
    if (*kind != target) {
        throw module_refusal(
            std::string(*kind == target_system::windows_x64 ? "is a Windows DLL" : "is a Linux library") +
            ", which a " + target_name(target) + " loader cannot load");
    }
    module_bytes bytes(data);
    return target == target_system::windows_x64 ? read_pe(bytes, false) : read_elf(bytes, false);
}

module_info read_module(std::string_view data, std::optional<target_system> target) {
    module_bytes bytes(data);
    std::optional<target_system> kind = image_kind(data);
    if (!kind) {
        throw module_refusal(
            "is neither a Windows DLL nor a Linux shared object (it starts with neither \"MZ\" nor "
            "\"\\x7fELF\")");
    }
    if (target && *target != *kind) {
        throw module_refusal(
            std::string(*kind == target_system::windows_x64 ? "is a Windows module" : "is a Linux module") +
            ", but the target is " + target_name(*target));
    }
    return *kind == target_system::windows_x64 ? read_pe(bytes, true) : read_elf(bytes, true);
}

module_info check_module(const fs::path& path, std::optional<target_system> target, const std::string& shown) {
    std::string data;
    try {
        data = read_whole(path);
    } catch (const std::runtime_error& error) {
        throw pack_error(pack_error_kind::io, shown, "module '" + shown + "': " + error.what());
    }
    try {
        return read_module(data, target);
    } catch (const module_refusal& refusal) {
        throw pack_error(pack_error_kind::module_invalid, shown, "module '" + shown + "' " + refusal.what());
    }
}

bool is_known_system_library(target_system target, std::string_view name) {
    std::string lower = lower_ascii(name);
    if (target == target_system::windows_x64) {
        if (starts_with(lower, "api-ms-win-") || starts_with(lower, "ext-ms-")) return true;
        return std::any_of(std::begin(windows_system), std::end(windows_system),
                           [&](const char* known) { return lower == known; });
    }
    return std::any_of(std::begin(linux_system), std::end(linux_system),
                       [&](const char* known) { return name == known; });
}

std::vector<missing_import> missing_imports(const std::vector<planned_file>& files, const module_info& module) {
    target_system target = module.target;
    // Windows looks names up ignoring case, the Linux loader does not.
    auto key = [&](const std::u16string& name) {
        return target == target_system::windows_x64 ? fold_case(name) : name;
    };
    std::map<std::u16string, std::size_t> stored;
    for (std::size_t i = 0; i < files.size(); ++i) stored.emplace(key(files[i].name), i);

    std::vector<missing_import> missing;
    std::set<std::string> reported;
    // Who pulled each library in first, for the chain a report shows. The
    // walk goes breadth first, so that chain is a shortest one.
    std::map<std::size_t, std::size_t> needed_by{{0, 0}};
    auto chain_of = [&](std::size_t importer) {
        std::vector<std::string> chain;
        for (std::size_t at = importer;; at = needed_by[at]) {
            chain.push_back(files[at].display);
            if (at == 0) break;
        }
        return chain;
    };
    std::deque<std::pair<std::size_t, module_info>> pending{{0, module}};
    while (!pending.empty()) {
        auto [importer, info] = std::move(pending.front());
        pending.pop_front();
        for (const std::string& name : info.imports) {
            std::optional<std::u16string> units = utf8_to_utf16(name);
            std::optional<std::size_t> found;
            if (units) {
                for (const std::u16string& place :
                     search_places(target, files[0].name, files[importer].name, info.run_paths, *units)) {
                    auto it = stored.find(key(place));
                    if (it != stored.end()) {
                        found = it->second;
                        break;
                    }
                }
            }
            if (found) {
                // Its own imports count too. It is read as a library, which
                // needs no run_code; a file that is no image at all is left
                // alone (the loader reports that one, and nothing guessed here
                // would be better), but a damaged library or one of the other
                // system is as good as missing.
                if (!needed_by.emplace(*found, importer).second) continue;
                std::string bytes;
                try {
                    bytes = read_whole(files[*found].source);
                } catch (const std::runtime_error& error) {
                    missing.push_back({files[*found].display, files[importer].display, "", chain_of(importer),
                                       std::string("cannot be read: ") + error.what()});
                    continue;
                }
                if (!image_kind(bytes)) continue;
                try {
                    pending.emplace_back(*found, read_library(bytes, target));
                } catch (const module_refusal& refusal) {
                    missing.push_back(
                        {files[*found].display, files[importer].display, "", chain_of(importer), refusal.what()});
                }
                continue;
            }
            if (is_known_system_library(target, name)) continue;
            if (target == target_system::linux_x64 &&
                (name.find('/') != std::string::npos || on_build_machine_library_path(name)))
                continue;
            if (!reported.insert(target == target_system::windows_x64 ? lower_ascii(name) : name).second) continue;

            missing_import report{name, files[importer].display, "", chain_of(importer), ""};
            std::string lower = lower_ascii(name);
            if (target == target_system::windows_x64 && is_visual_cpp_runtime(lower)) {
                report.hint =
                    "it is part of the Visual C++ runtime, which a fresh Windows lacks: put it in the "
                    "application directory or link the runtime statically";
            } else if (target == target_system::windows_x64 && is_mingw_runtime(lower)) {
                report.hint =
                    "it is part of the MinGW-w64 runtime, which Windows does not have: link it statically "
                    "(-static-libgcc -static-libstdc++, or -static for all of it) or put it in the application "
                    "directory";
            } else if (units) {
                // A copy elsewhere in the tree, or one spelt in another case (Linux).
                std::u16string folded = fold_case(*units);
                for (const planned_file& file : files) {
                    std::u16string leaf = file.name.substr(file.name.rfind(name_separator) + 1);
                    if (fold_case(leaf) != folded) continue;
                    bool beside = directory_of(file.name) == directory_of(files[importer].name);
                    if (target == target_system::linux_x64 && beside && leaf == *units) {
                        report.hint = "it is beside '" + files[importer].display +
                                      "', but that file's run path does not name $ORIGIN, so the loader does not look "
                                      "there (link with -Wl,-rpath,'$ORIGIN')";
                    } else if (target == target_system::linux_x64 && leaf != *units) {
                        report.hint = "did you mean '" + file.display + "'?";
                    } else {
                        report.hint = "'" + file.display + "' is not where the loader looks for it";
                    }
                    break;
                }
            }
            missing.push_back(std::move(report));
        }
    }
    return missing;
}

std::string describe_chain(const missing_import& missing) {
    std::string text = "'" + missing.name + "'";
    for (const std::string& importer : missing.chain) text += ", needed by '" + importer + "'";
    return text;
}

std::string describe_missing(const missing_import& missing, target_system target) {
    std::string text = describe_chain(missing);
    if (!missing.problem.empty()) {
        text += ", " + missing.problem;
    } else {
        text += std::string(", is neither in the application directory nor a known ") +
                (target == target_system::windows_x64 ? "Windows system" : "system") + " library";
    }
    if (!missing.hint.empty()) text += "; " + missing.hint;
    return text;
}

// Follows the path one component at a time and, where one does not exist, looks for a single entry
// that differs only by case. Returns the corrected path with forward slashes, or nullopt if
// nothing had to be corrected or a component has no single match.
std::optional<std::string> case_only_match(const fs::path& root, std::string_view relative) {
    fs::path current = root;
    std::string spelled;
    bool changed = false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
        std::string_view component = relative.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        std::error_code error;
        fs::path exact = current / detail::path_from_utf8(component);
        std::string chosen(component);
        // symlink_status looks at the link itself, so a link whose target is missing still counts
        // as existing under this spelling.
        if (!fs::exists(fs::symlink_status(exact, error))) {
            std::optional<std::u16string> wanted = utf8_to_utf16(component);
            if (!wanted) return std::nullopt;
            std::u16string folded = fold_case(*wanted);
            std::optional<fs::path> match;
            // The constructor resets `error`, which the status query above may have set. A
            // directory that cannot be opened gives no entries and so no match.
            for (fs::directory_iterator it(current, error), stop; !error && it != stop; it.increment(error)) {
                std::optional<std::u16string> name = platform::name_to_utf16(it->path().filename());
                if (!name || fold_case(*name) != folded) continue;
                if (match) return std::nullopt;  // two candidates: no single suggestion
                match = it->path();
            }
            if (!match) return std::nullopt;
            exact = *match;
            chosen = platform::name_for_display(match->filename());
            changed = true;
        }
        // Continues from the entry found on disk, so the next component is looked up in the real
        // directory even when this one was misspelt.
        current = exact;
        spelled += (spelled.empty() ? "" : "/") + chosen;
    }
    if (!changed) return std::nullopt;
    return spelled;
}

}  // namespace morvel::pack
