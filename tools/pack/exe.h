// morvel-pack exe: a launcher stub plus a payload section makes the finished
// executable. The section layout is in docs/format.md; the stub is the
// launcher built without a payload (src/, target morvel-stub).
#pragma once

#include "pack.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::pack {

inline constexpr std::string_view default_template = "{CACHE_DIR}\\Lumen\\.run{PID}";
// A cached launcher's unpack stays for later starts: one directory per build.
inline constexpr std::string_view default_cached_template = "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}-{PAYLOAD_ID}";
inline constexpr std::string_view default_company = "Orsa_Solutions_LLC";
inline constexpr std::string_view default_product = "Orsa_Solutions";
inline constexpr std::string_view default_version = "1.1.33.0";

// The values a launcher reads from its payload section (UTF-8 here, UTF-16
// in the section). On Windows the version resource shows the same company,
// product and version.
struct exe_build_values {
    std::string unpack_template{default_template};
    std::string company{default_company};
    std::string product{default_product};
    std::string version{default_version};
    // Keeps the unpack for later starts; the template then names no per-run
    // variable. The id is the payload's ({PAYLOAD_ID}), set when the section
    // is made.
    bool cached = false;
    std::uint64_t payload_id = 0;
    // Shows no start-up progress, and a console program (Windows: the
    // executable's subsystem is the console's).
    bool no_progress = false;
    bool console = false;
    // Windows: shows the picture of the splash resource from the start.
    bool splash = false;
    // The file content the archive holds, the total that the launcher's
    // start-up progress counts towards (0: not known).
    std::uint64_t unpacked_bytes = 0;
};

// The first per-run variable a template names (a per_run row of the table
// in paths/template_syntax.h: {PID}, {RANDOM}, ...), with its braces; empty
// when it names none.
std::string per_run_variable(std::string_view unpack_template);

// The template as it is stored: '/' written as '\', the one separator of
// the launcher's paths.
std::string normalized_template(std::string_view unpack_template);

// Refuses (pack_error, bad_option, with the value at fault and why) a
// template the launcher cannot expand to a directory of its own: an unknown
// variable, an unclosed or stray brace, a result that is not absolute, a
// '..' component, a Windows-forbidden character or device name, a company,
// product or version used in it that holds one or a separator, a last
// component that is a folder variable alone.
void check_unpack_template(const exe_build_values& values);

// 64-bit FNV-1a of the blob: what {PAYLOAD_ID} shows, as 16 hex digits.
std::uint64_t payload_id_of(std::string_view blob);

// Four dot-separated decimal numbers, each 0..65535. Throws pack_error
// (bad_option) with the rule otherwise.
std::array<std::uint16_t, 4> parse_version(std::string_view version);

// The section's bytes: header, the four values, for a cached launcher the
// marker text (its payload id and every file with its size), the blob at a
// 16-byte boundary. Throws pack_error for a cached launcher whose template
// names a per-run variable.
std::string make_payload_section(const exe_build_values& values, std::string_view blob);

// What a finished executable carries, read back from its section.
struct exe_payload_section {
    exe_build_values values;
    std::uint64_t blob_offset = 0;  // in the section
    std::uint64_t blob_size = 0;
};
// Throws std::runtime_error when the bytes are no valid section.
exe_payload_section read_payload_section(std::string_view section);

// The rest of the Windows version resource, with the manifest and the icons.
struct windows_resources {
    std::string description;  // empty: the product
    std::string copyright;    // empty: no LegalCopyright entry
    std::string internal_name;
    std::string original_filename;
    std::string icon;    // the bytes of an .ico file; empty: the default icon
    std::string splash;  // the bytes of a PNG or BMP picture; empty: none
};

// Both throw std::runtime_error saying why when the stub is not one they can
// extend, pack_error for values or an icon they cannot write.
std::string make_windows_executable(std::string_view stub, std::string_view section, const exe_build_values& values,
                                    const windows_resources& resources);
std::string make_linux_executable(std::string_view stub, std::string_view section);

// The resource section (.rsrc) as it would sit at the given RVA.
std::string make_resource_section(const exe_build_values& values, const windows_resources& resources,
                                  std::uint32_t rva);

// The PE checksum of an image whose checksum field is at checksum_offset.
std::uint32_t pe_checksum(std::string_view image, std::size_t checksum_offset);

// Where the payload section of a finished executable lies in its file:
// nullopt when the bytes are neither PE nor ELF (a plain blob, say). Throws
// std::runtime_error for an executable without a payload section.
struct section_place {
    target_system target;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
std::optional<section_place> find_payload_section(std::string_view image);

struct exe_options {
    target_system target = target_system::windows_x64;
    std::filesystem::path stub;
    exe_build_values values;
    windows_resources resources;
    pack_options pack;
    std::optional<std::filesystem::path> depfile;  // make-style, naming what the exe was made from
    // Off only to build launchers that fail on purpose, for tests of the
    // launcher's own messages.
    bool check_template = true;
    // Told what is wrong with a given blob that does not read back, before
    // anything is written; it may throw pack_error to refuse it.
    std::function<void(const std::string& fault)> blob_fault;
};

struct exe_summary {
    pack_summary pack;
    std::uint64_t exe_bytes = 0;
    // A given blob is carried as it is, readable or not (tests carry damaged
    // ones on purpose); this says what inspection found wrong with it.
    std::string blob_fault;
};

// Packs app_dir (or takes the blob at `blob` when app_dir is empty), adds it
// and the values to a copy of the stub and writes `output` atomically.
exe_summary pack_executable(const std::filesystem::path& app_dir, std::string_view module_relative,
                            const std::filesystem::path& blob, const std::filesystem::path& output,
                            const exe_options& options);

}  // namespace morvel::pack

namespace morvel::pack {

// list and verify on a finished executable: nullopt when the file is no PE
// or ELF image (or cannot be read), so that it is taken as a blob.
struct executable_inspection {
    target_system target = target_system::windows_x64;
    std::optional<exe_build_values> values;  // unset when the section is unreadable
    blob_inspection inspection;
    // What verify finds wrong beyond the blob: a payload id that is not the
    // blob's; for Windows a PE checksum that does not sum, a version resource
    // that says other than the payload section.
    std::vector<std::string> problems;
};
std::optional<executable_inspection> inspect_executable_file(const std::filesystem::path& path);

// list, verify and list --json: a finished executable (target set, values
// unless its section is unreadable) or a plain blob (no target, no values;
// the id is the one an executable made from it would carry).
struct payload_listing {
    std::optional<target_system> target;
    std::optional<exe_build_values> values;
    std::uint64_t payload_id = 0;
    blob_inspection inspection;
    std::vector<std::string> problems;  // see executable_inspection
};
payload_listing list_payload(const std::filesystem::path& path);
// The JSON of docs/morvel-pack.md ("list --json"): one object, stable keys.
std::string listing_json(const payload_listing& listing);
// Writes the files of the payload of a blob or executable into dir (made
// when missing; an existing one must be empty), by the launcher's rules: the
// whole payload is checked first, and any unsafe name refuses it; nothing is
// written outside dir and no link is followed. Throws pack_error.
struct extract_summary {
    std::uint64_t files = 0;
    std::uint64_t decoded_bytes = 0;
};
extract_summary extract_payload(const std::filesystem::path& input, const std::filesystem::path& dir);

// Where the launcher exe, carrying these values, unpacks when this user
// starts it on this machine now: the template with this machine's folders
// and the build's values filled in, a per-run variable kept as its name.
// Throws pack_error when the launcher could not expand it.
std::string where_unpacks(const exe_build_values& values, const std::filesystem::path& exe);

// 16 lower-case hex digits, as {PAYLOAD_ID} shows it.
std::string hex_payload_id(std::uint64_t id);

// A make-style depfile (as ninja reads it) saying that output was made from
// the files and directories of app_dir (when not empty) and from others.
void write_depfile(const std::filesystem::path& depfile, const std::filesystem::path& output,
                   const std::filesystem::path& app_dir, std::string_view module_relative,
                   const std::vector<std::filesystem::path>& others);

}  // namespace morvel::pack
