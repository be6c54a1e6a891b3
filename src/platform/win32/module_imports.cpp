// Reads a module's import table from its file, mapped read-only, and looks
// for each imported library where the launcher's load looks for it. The file
// is as untrusted as any: every offset is checked against the mapping, and a
// file that is no readable PE image names nothing.
#include "platform/win32/module_imports.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "platform/little_endian.h"
#include "platform/win32/windows_text.h"

namespace {

// Libraries of the application pulled in by libraries of the application,
// followed this deep at most (an import cycle stops here too).
constexpr int max_depth = 4;
// Counted in UTF-16 units with the terminating zero: file_in and the entry point turn away a path
// that does not fit instead of cutting it.
constexpr std::size_t path_units = 4096;
// 260 characters and the terminating zero; import_name treats a longer name as damage.
constexpr std::size_t name_bytes = 261;
// Bounds the walk over a table that lacks its closing all-zero descriptor.
constexpr std::uint32_t max_descriptors = 4096;

struct image_view {
    const unsigned char* bytes;
    std::uint64_t size;
};

bool read_u16(const image_view& view, std::uint64_t at, std::uint32_t* out) {
    if (at > view.size || view.size - at < 2) return false;
    *out = load_le16(view.bytes + at);
    return true;
}

bool read_u32(const image_view& view, std::uint64_t at, std::uint32_t* out) {
    if (at > view.size || view.size - at < 4) return false;
    *out = load_le32(view.bytes + at);
    return true;
}

// What locate and import_name need from the headers, filled by read_layout and to be used only
// when that returned true. The view points into the mapping, so the file must stay mapped as long
// as the layout is in use.
struct pe_layout {
    image_view view;
    std::uint64_t section_table;
    std::uint32_t section_count;
    std::uint32_t headers_size;
    std::uint32_t import_rva;
};

bool read_layout(const image_view& view, pe_layout* layout) {
    std::uint32_t signature = 0, pe_offset = 0, machine = 0, optional_size = 0, magic = 0, directories = 0;
    if (view.size < 2 || view.bytes[0] != 'M' || view.bytes[1] != 'Z') return false;
    if (!read_u32(view, 0x3c, &pe_offset) || !read_u32(view, pe_offset, &signature) || signature != 0x4550)
        return false;
    // Offsets are 64-bit from here on: pe_offset comes from the file and may lie near the 32-bit
    // limit, where adding to it would wrap past the bounds checks.
    std::uint64_t coff = std::uint64_t{pe_offset} + 4;
    std::uint64_t optional = coff + 20;
    // Only the 64-bit optional header (magic 0x20b) is accepted, since the offsets below hold for
    // that layout; a 32-bit image fails here. Its directory entries start at 112 and take 8 bytes
    // each, so the import entry, the second, is at 120. With pe_offset 0x80, coff is 0x84,
    // optional 0x98 and the import RVA is read at 0x110.
    if (!read_u16(view, coff, &machine) || !read_u16(view, coff + 2, &layout->section_count) ||
        !read_u16(view, coff + 16, &optional_size) || !read_u16(view, optional, &magic) || magic != 0x20b ||
        optional_size < 120 || !read_u32(view, optional + 60, &layout->headers_size) ||
        !read_u32(view, optional + 108, &directories) || directories < 2 ||
        !read_u32(view, optional + 120, &layout->import_rva)) {
        return false;
    }
    layout->view = view;
    // The section table follows the optional header, whose size the file states: 0x98 + 240 gives
    // 0x188.
    layout->section_table = optional + optional_size;
    return true;
}

// The file offset of an RVA and the end of the file data it lies in.
bool locate(const pe_layout& layout, std::uint32_t rva, std::uint64_t* offset, std::uint64_t* end) {
    // The count was read from 16 bits, so a damaged header costs at most 65535 rounds, and a table
    // that runs off the file ends the lookup at the first entry that cannot be read.
    for (std::uint32_t i = 0; i < layout.section_count; ++i) {
        std::uint64_t entry = layout.section_table + std::uint64_t{40} * i;
        std::uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_offset = 0;
        if (!read_u32(layout.view, entry + 8, &virtual_size) || !read_u32(layout.view, entry + 12, &virtual_address) ||
            !read_u32(layout.view, entry + 16, &raw_size) || !read_u32(layout.view, entry + 20, &raw_offset)) {
            return false;
        }
        // For a section at address 0x1000 with 0x600 raw bytes at file offset 0x400, RVA 0x1234
        // gives offset 0x634 and end 0xa00. The test is on the raw size, because an address beyond
        // it has no bytes in the file.
        if (rva >= virtual_address && rva - virtual_address < raw_size) {
            *offset = std::uint64_t{raw_offset} + (rva - virtual_address);
            *end = std::uint64_t{raw_offset} + raw_size;
            // A section may claim more data than the file holds; the end is cut to the file, and
            // an offset at or past it is refused.
            if (*end > layout.view.size) *end = layout.view.size;
            return *offset < *end;
        }
    }
    // The headers are mapped at the image's start, so in them an RVA is the file offset itself.
    if (rva < layout.headers_size && rva < layout.view.size) {
        *offset = rva;
        *end = layout.headers_size < layout.view.size ? layout.headers_size : layout.view.size;
        return true;
    }
    return false;
}

// The name of the index-th imported library: 1 when written to name, 0 at the
// end of the table, -1 when the table is damaged.
int import_name(const pe_layout& layout, std::uint32_t index, char* name) {
    // No import directory is an ordinary end of the table; too many descriptors count as damage.
    if (layout.import_rva == 0 || index >= max_descriptors) return index >= max_descriptors ? -1 : 0;
    std::uint64_t offset = 0, end = 0;
    // Descriptors are 20 bytes each: with the table at 0x2000, index 2 is at 0x2028. Each one is
    // located afresh.
    std::uint32_t descriptor = layout.import_rva + 20 * index;
    std::uint32_t lookup = 0, name_rva = 0, thunks = 0;
    if (!locate(layout, descriptor, &offset, &end) || end - offset < 20 || !read_u32(layout.view, offset, &lookup) ||
        !read_u32(layout.view, offset + 12, &name_rva) || !read_u32(layout.view, offset + 16, &thunks)) {
        return -1;
    }
    if (lookup == 0 && name_rva == 0 && thunks == 0) return 0;
    if (!locate(layout, name_rva, &offset, &end)) return -1;
    // Stops at the end of the section's file data as well as at the buffer's, so a name without
    // its zero byte is never read past the mapping.
    for (std::size_t i = 0; i < name_bytes && offset + i < end; ++i) {
        unsigned char byte = layout.view.bytes[offset + i];
        // Written before the byte is judged, so that the name is terminated at whichever point the
        // loop returns.
        name[i] = 0;
        if (byte == 0) return i > 0 ? 1 : -1;
        if (byte < 0x20 || byte == 0x7f) return -1;  // no file name: a damaged table
        name[i] = static_cast<char>(byte);
    }
    return -1;
}

// The prefix must be given in lower case, as only text is folded. A text shorter than the prefix
// fails at its terminating zero and is not read further.
bool starts_with_ignoring_case(const char* text, const char* prefix) {
    for (; *prefix != 0; ++text, ++prefix) {
        char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
        if (c != *prefix) return false;
    }
    return true;
}

struct search_places {
    // One path buffer per level of the walk.
    wchar_t (*paths)[path_units];
    const wchar_t* module_directory;
    std::size_t module_directory_length;
    const wchar_t* extra_directory;
    wchar_t system_directory[MAX_PATH + 1];
};

// Writes directory\name into path when it fits; true when a file is there.
bool file_in(const wchar_t* directory, std::size_t directory_length, const wchar_t* name, wchar_t* path) {
    std::size_t name_length = std::wcslen(name);
    // Leaves room for a separator and the terminating zero. An empty directory finds nothing,
    // which is the case for a module path given without one.
    if (directory == nullptr || directory_length == 0 || directory_length + 1 + name_length >= path_units) return false;
    std::wmemcpy(path, directory, directory_length);
    std::size_t used = directory_length;
    if (path[used - 1] != L'\\') path[used++] = L'\\';
    std::wmemcpy(path + used, name, name_length + 1);
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct mapped_file {
    HANDLE file;
    HANDLE mapping;
    const unsigned char* bytes;
    std::uint64_t size;
};

// On failure the handles opened so far stay in mapped, so unmap_file must follow either way; the
// fields are set first to make that possible at any stage.
bool map_file(const wchar_t* path, mapped_file* mapped) {
    *mapped = {INVALID_HANDLE_VALUE, nullptr, nullptr, 0};
    mapped->file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size = {};
    // An empty file cannot be mapped, so it is refused here.
    if (mapped->file == INVALID_HANDLE_VALUE || !GetFileSizeEx(mapped->file, &size) || size.QuadPart <= 0) return false;
    mapped->mapping = CreateFileMappingW(mapped->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapped->mapping == nullptr) return false;
    mapped->bytes = static_cast<const unsigned char*>(MapViewOfFile(mapped->mapping, FILE_MAP_READ, 0, 0, 0));
    mapped->size = static_cast<std::uint64_t>(size.QuadPart);
    return mapped->bytes != nullptr;
}

void unmap_file(mapped_file* mapped) {
    if (mapped->bytes != nullptr) UnmapViewOfFile(mapped->bytes);
    if (mapped->mapping != nullptr) CloseHandle(mapped->mapping);
    if (mapped->file != INVALID_HANDLE_VALUE) CloseHandle(mapped->file);
}

// Returns a pointer into path, not a copy; a path without a separator is its own leaf.
const wchar_t* leaf_of(const wchar_t* path) {
    const wchar_t* leaf = path;
    for (const wchar_t* unit = path; *unit != 0; ++unit) {
        if (*unit == L'\\' || *unit == L'/') leaf = unit + 1;
    }
    return leaf;
}

// Messages carry names as UTF-8.
void to_utf8(const wchar_t* text, char* out, int capacity) {
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, capacity, nullptr, nullptr) <= 0) out[0] = 0;
}

std::size_t describe(const wchar_t* name, const wchar_t* importer, bool importer_is_module, char* out,
                     std::size_t capacity) {
    // One UTF-16 unit becomes at most 3 bytes of UTF-8, so any name that import_name accepts fits.
    char name_utf8[3 * name_bytes];
    char importer_utf8[3 * MAX_PATH];
    to_utf8(name, name_utf8, sizeof name_utf8);
    to_utf8(leaf_of(importer), importer_utf8, sizeof importer_utf8);
    // The importer is left out when it is the module the caller asked about, or when its name
    // could not be converted.
    int length = importer_is_module || importer_utf8[0] == 0
                     ? std::snprintf(out, capacity, "Missing library '%s'.", name_utf8)
                     : std::snprintf(out, capacity, "Missing library '%s', needed by '%s'.", name_utf8, importer_utf8);
    // A message that does not fit counts as none, and find_missing goes on to the next import.
    if (length < 0 || static_cast<std::size_t>(length) >= capacity) return 0;
    return static_cast<std::size_t>(length);
}

// The walk over one file at level depth (its path in places.paths[depth]).
std::size_t find_missing(const search_places& places, int depth, char* out, std::size_t capacity) {
    mapped_file mapped;
    pe_layout layout;
    std::size_t written = 0;
    if (map_file(places.paths[depth], &mapped) && read_layout({mapped.bytes, mapped.size}, &layout)) {
        char name[name_bytes];
        wchar_t wide[name_bytes];
        wchar_t* next = places.paths[depth + 1];
        for (std::uint32_t index = 0; written == 0 && import_name(layout, index, name) == 1; ++index) {
            // API sets name no file: the loader maps them to system DLLs.
            if (starts_with_ignoring_case(name, "api-ms-") || starts_with_ignoring_case(name, "ext-ms-")) continue;
            if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, name_bytes) <= 0) continue;
            bool ours = file_in(places.module_directory, places.module_directory_length, wide, next) ||
                        (places.extra_directory != nullptr &&
                         file_in(places.extra_directory, std::wcslen(places.extra_directory), wide, next));
            if (ours) {
                if (depth + 1 < max_depth) written = find_missing(places, depth + 1, out, capacity);
            } else if (!file_in(places.system_directory, std::wcslen(places.system_directory), wide, next)) {
                written = describe(wide, places.paths[depth], depth == 0, out, capacity);
            }
        }
    }
    unmap_file(&mapped);
    return written;
}

}  // namespace

std::size_t win32_describe_missing_import(const char16_t* module_path, const char16_t* extra_directory, char* out,
                                          std::size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = 0;
    std::size_t length = std::wcslen(as_wide(module_path));
    if (length >= path_units) return 0;
    // In static storage: too large for the stack of a failing start.
    static wchar_t paths[max_depth + 1][path_units];
    std::wmemcpy(paths[0], as_wide(module_path), length + 1);
    search_places places = {};
    places.paths = paths;
    places.module_directory = paths[0];
    places.module_directory_length = static_cast<std::size_t>(leaf_of(paths[0]) - paths[0]);
    places.extra_directory = extra_directory != nullptr && extra_directory[0] != 0 ? as_wide(extra_directory) : nullptr;
    UINT system_length = GetSystemDirectoryW(places.system_directory, MAX_PATH + 1);
    if (system_length == 0 || system_length > MAX_PATH) places.system_directory[0] = 0;
    return find_missing(places, 0, out, capacity);
}
