// morvel-pack: builds, lists and verifies the payload blob the launcher carries.
//
// The blob layout and the archive stream inside it are described in
// docs/format.md. This header is the library used by the command and by tests;
// the launcher's tests use the encoder half to craft archives, good and bad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "payload/format.h"

namespace morvel::pack {

// --- Layout constants (the contract with the launcher) ---------------------

// The format's numbers, shared with the launcher (src/payload/format.h).
inline constexpr std::string_view blob_magic{payload_header, payload_header_size};
inline constexpr unsigned blob_window_log = payload_window_log;
inline constexpr std::uint64_t blob_window_size = std::uint64_t{1} << blob_window_log;
inline constexpr std::size_t blob_trailer_size = payload_trailer_size;
inline constexpr std::size_t blob_alignment = payload_alignment;
// The launcher's name buffer holds the terminator too.
inline constexpr std::size_t max_name_units = payload_name_capacity - 1;
// NTFS, FAT and ReFS all stop at 255 UTF-16 units per path component.
inline constexpr std::size_t max_component_units = 255;
inline constexpr char16_t name_separator = u'\\';

inline constexpr int min_level = 1;
inline constexpr int max_level = 22;
inline constexpr int default_level = 19;
// From this level on the frame is compressed with long-distance matching,
// which finds repeats across the whole 128 MiB window (duplicate DLLs,
// resources repeated in several files) at a modest cost in time.
inline constexpr int long_distance_min_level = 16;

// --- Targets ----------------------------------------------------------------

// The system a launcher is built for, and a module or library with it: the
// kind of image (PE or ELF) and the loader's rules.
enum class target_system { windows_x64, linux_x64 };

// "windows" or "linux".
const char* target_name(target_system target);
// "windows" or "linux"; nullopt for anything else.
std::optional<target_system> parse_target(std::string_view text);

// --- Archive stream ---------------------------------------------------------

struct archive_record {
    std::u16string name;
    std::string content;
};

// These write exactly what they are given and check nothing, so that tests can
// build deliberately broken archives (bad names, missing end marker, ...).
void append_record_header(std::string& stream, std::u16string_view name, std::uint64_t size);
void append_record(std::string& stream, std::u16string_view name, std::string_view content);
void append_end_marker(std::string& stream);
// All records followed by the end marker.
std::string encode_archive(const std::vector<archive_record>& records);

// --- Compression --------------------------------------------------------------

struct compress_options {
    int level = default_level;
    // Number of compression threads, >= 1. The output does not depend on it.
    int threads = 1;
    // Bytes per multithreading job; 0 picks the packer's default for the level.
    // It shapes the output, so it is fixed for a given level, never derived from
    // the thread count or the machine.
    std::size_t job_size = 0;
    // Decoded bytes per frame: 0 writes one frame (the default, and the
    // smallest blob); otherwise the stream is cut into independent frames of
    // this size (the first one shorter, see first_frame_size, and the last),
    // each recording its content size, so that a launcher may decode them side
    // by side.
    std::uint64_t frame_size = 0;
    // zstd's content checksum in every frame, so that the decoder itself
    // rejects damage. Off only to make blobs as other tools write them.
    bool checksum = true;
};

// Frames below this size cost too much compression to be worth it; the
// option refuses them, the library (for tests) does not.
inline constexpr std::uint64_t min_frame_size = std::uint64_t{1} << 20;

// A launcher hands out a frame once it is decoded whole: with frames of
// 16 MiB or more the first is cut to a sixteenth of them, so that the first
// files come at once and the decoders are free for later frames that much
// sooner, for the size of one more cut.
constexpr std::uint64_t first_frame_size(std::uint64_t frame_size) {
    return frame_size >= 16 * min_frame_size ? frame_size / 16 : frame_size;
}

// --frame-size auto: frames of this size, which the launcher decodes four at
// a time within its 128 MiB budget (the most it can decode side by side
// there while each frame still holds a worthwhile span of the tree), are
// kept when they cost at most auto_frames_cost_permille more than one frame;
// otherwise the blob is one frame. Archives under auto_frames_min_stream
// are one frame without trying: they decode in a few tens of milliseconds.
inline constexpr std::uint64_t auto_frame_size = std::uint64_t{32} << 20;
// What the launcher decodes side by side at most (its reader's budget).
inline constexpr std::uint64_t launcher_frames_budget = std::uint64_t{128} << 20;
inline constexpr std::uint64_t auto_frames_cost_permille = 70;
inline constexpr std::uint64_t auto_frames_min_stream = 2 * auto_frame_size;

// Whether frames at `frames_bytes` are worth it against `one_frame_bytes`.
constexpr bool auto_keeps_frames(std::uint64_t frames_bytes, std::uint64_t one_frame_bytes) {
    return frames_bytes * 1000 <= one_frame_bytes * (1000 + auto_frames_cost_permille);
}

// Wraps an arbitrary archive stream (not checked) into a complete blob.
std::string wrap_blob(std::string_view archive_stream, const compress_options& options = {});

// True when the linked zstd can compress with worker threads. Without them the
// packer compresses in the calling thread and the output differs from that of a
// multithreaded build of the same zstd version.
bool zstd_has_threads();
std::string zstd_version();

// Decodes one complete zstd frame held in memory (no size limit beyond the
// launcher's 2^27 window). Throws std::runtime_error on any error.
std::string decode_frame(std::string_view frame);

// --- Names --------------------------------------------------------------------

enum class name_issue {
    empty,
    absolute,               // starts with a separator (root or UNC path)
    empty_component,        // "a\\\\b" or a trailing separator
    dot_component,          // "." or ".."
    forbidden_character,    // < > : " / \ | ? *
    control_character,      // below U+0020
    trailing_dot_or_space,  // Windows strips these, so the name would change
    reserved_device_name,   // CON, NUL.txt, com1.dll, ...
    too_long,               // more than max_name_units units
    component_too_long,     // a component over max_component_units units
    invalid_utf16,          // an unpaired surrogate
};

struct name_problem {
    name_issue issue;
    std::string detail;  // human-readable, names the component at fault
};

// Checks a stored name (components separated by backslashes).
std::optional<name_problem> check_name(std::u16string_view name);
// Checks a single component; a backslash or slash in it is a forbidden character.
std::optional<name_problem> check_component(std::u16string_view component);

// Upper-cases every code unit the way Windows file systems compare names.
std::u16string fold_case(std::u16string_view name);

// Strict conversions: nullopt for invalid input (overlong forms, surrogates
// encoded in UTF-8, unpaired surrogates in UTF-16, code points over U+10FFFF).
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);
// For display: unpaired surrogates become U+FFFD.
std::string display_utf8(std::u16string_view utf16);

// --- Packing a directory ------------------------------------------------------

enum class pack_error_kind {
    bad_option,         // level, thread count, module argument
    unsafe_name,        // see name_issue
    invalid_utf8,       // a name on the build machine that is not valid UTF-8
    case_conflict,      // two names that differ only in letter case
    file_dir_conflict,  // a file whose name equals another's directory
    module_missing,
    module_not_regular,
    module_outside,  // absolute module path or one climbing out with ".."
    module_invalid,  // not a module the launcher can load and call (see module_check.h)
    link_outside,    // a symbolic link leading outside the application directory
    link_broken,
    link_cycle,     // a directory link leading to one of its own ancestors
    special_file,   // fifo, socket, device
    output_inside,  // the output would land inside the application directory
    changed_while_packing,
    io,
    verification,  // the written blob did not read back as planned
    stub,          // a launcher stub that cannot take a payload section
};

class pack_error : public std::runtime_error {
public:
    pack_error(pack_error_kind kind, std::string path, const std::string& message);
    pack_error_kind kind() const noexcept { return kind_; }
    // The offending file relative to the application directory ('/'-separated
    // as on the build machine), or an output path; empty when not about a file.
    const std::string& path() const noexcept { return path_; }

private:
    pack_error_kind kind_;
    std::string path_;
};

struct planned_file {
    std::u16string name;  // as stored
    std::filesystem::path source;
    std::uint64_t size = 0;
    std::string display;  // relative path for messages
};

// Walks the application directory, refuses what a Windows unpack cannot hold
// safely, and returns the files in archive order: the module first, then the
// others by ascending UTF-16 code units of their stored names.
std::vector<planned_file> plan_directory(const std::filesystem::path& app_dir, std::string_view module_relative);

struct pack_progress {
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_in = 0;     // archive stream bytes fed to the compressor
    std::uint64_t bytes_total = 0;  // archive stream bytes expected in all
    std::uint64_t bytes_out = 0;    // blob bytes written so far
};

struct pack_options {
    compress_options compress;
    // Called now and then while compressing; may throw to abort the pack.
    std::function<void(const pack_progress&)> progress;
    // Called with the plan (the module first) before anything is written; may
    // throw pack_error to refuse the pack. The command checks the module here.
    std::function<void(const std::vector<planned_file>& files)> check_plan;
    // With frames: also compress the archive as one frame, only to count its
    // bytes (pack_summary::one_frame_bytes), so that the cost of the frames
    // can be shown. Costs a second compression, run side by side.
    bool compare_one_frame = false;
    // --frame-size auto (compress.frame_size is then ignored): the archive is
    // compressed both ways side by side, as auto_frame_size frames and as one
    // frame, and the blob kept is the frames when auto_keeps_frames(), else
    // the one frame. Exact, at the price of a second compression.
    bool auto_frames = false;
    // The frames auto tries (tests try small ones); archives under twice it
    // stay one frame untried.
    std::uint64_t auto_frame_size = pack::auto_frame_size;
};

enum class frames_choice {
    asked,              // --frame-size SIZE or none: as given
    frames_kept,        // auto: the frames cost at most the allowance
    frames_too_costly,  // auto: they cost more, one frame kept
    stream_too_short,   // auto: under auto_frames_min_stream, one frame untried
};

struct pack_summary {
    std::uint64_t files = 0;
    std::uint64_t stream_bytes = 0;  // decoded archive stream size
    std::uint64_t blob_bytes = 0;
    std::uint64_t one_frame_bytes = 0;  // with compare_one_frame and frames, or auto's try, else 0
    frames_choice choice = frames_choice::asked;
    std::uint64_t frame_size = 0;     // of the blob written: 0 for one frame
    std::uint64_t frames_bytes = 0;   // auto: the frames' blob, kept or not
    std::uint64_t content_bytes = 0;  // the files' content, without names and sizes
};

// One line on what --frame-size auto chose and why, for the pack's output.
std::string describe_frames_choice(const pack_summary& summary);

// Plans, compresses while streaming the files in chunks, reads the result back
// to verify it, and only then renames it over `output`. Throws pack_error; on
// any failure nothing is left at `output` (an existing file there is kept).
pack_summary pack_directory(const std::filesystem::path& app_dir, std::string_view module_relative,
                            const std::filesystem::path& output, const pack_options& options = {});

// --- Listing and verifying ----------------------------------------------------

// Every fault a blob can have, once: the enum and fault_name() are made from it.
#define MORVEL_PACK_FAULTS(X)                                           \
    X(none)                                                             \
    X(io) /* the blob file could not be read */                         \
    X(too_short)                                                        \
    X(bad_magic)                                                        \
    X(not_a_frame) /* no zstd frame magic after the header */           \
    X(skippable_frame)                                                  \
    X(bad_frame_header)                                                 \
    X(window_too_large) /* over 2^27: the launcher refuses to decode */ \
    X(dictionary)       /* the launcher has no dictionary */            \
    X(truncated_frame)                                                  \
    X(reserved_block)                                                   \
    X(corrupt_frame) /* the decoder rejected a block or the checksum */ \
    X(second_frame)  /* a skippable frame after the first */            \
    X(padding_too_long)                                                 \
    X(nonzero_padding)                                                  \
    X(misaligned) /* header + frame + padding not a multiple of 8 */    \
    X(bad_trailer)                                                      \
    X(no_records)                                                       \
    X(truncated_name)                                                   \
    X(name_too_long)                                                    \
    X(unsafe_name)                                                      \
    X(duplicate_name) /* equal to an earlier name, ignoring case */     \
    X(name_conflict)  /* a file and a directory of the same name */     \
    X(truncated_size)                                                   \
    X(truncated_content)                                                \
    X(missing_end_marker)                                               \
    X(data_after_end_marker)

enum class blob_fault_kind {
#define MORVEL_PACK_FAULT_ENUMERATOR(name) name,
    MORVEL_PACK_FAULTS(MORVEL_PACK_FAULT_ENUMERATOR)
#undef MORVEL_PACK_FAULT_ENUMERATOR
};

const char* fault_name(blob_fault_kind fault);

struct listed_record {
    std::u16string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // decoded stream offset of the record's name
};

struct frame_info {
    std::uint64_t header_size = 0;
    std::uint64_t window_size = 0;
    std::optional<std::uint64_t> content_size;
    bool checksum = false;
    unsigned dictionary_id = 0;
    std::uint64_t blocks = 0;
    std::uint64_t frame_size = 0;  // compressed, including the frame header
    std::uint64_t padding = 0;
    std::uint64_t frames = 0;           // the fields above describe the first; frame_size covers all
    std::uint64_t largest_content = 0;  // of all frames that record their size
};

struct blob_inspection {
    blob_fault_kind fault = blob_fault_kind::none;
    std::string error;                   // what and where, when fault != none
    std::vector<std::string> notes;      // deviations the launcher tolerates
    std::vector<listed_record> records;  // as far as they could be read
    frame_info frame;
    std::uint64_t decoded_bytes = 0;
    std::uint64_t blob_bytes = 0;

    bool ok() const noexcept { return fault == blob_fault_kind::none; }
};

blob_inspection inspect_blob(std::string_view blob);
// One line for `list`: how the blob is cut into frames, how the launcher
// decodes them, and what --frame-size gives such a blob.
std::string describe_frames(const blob_inspection& inspection);
blob_inspection inspect_blob_file(const std::filesystem::path& path);
// The same, keeping the first head_size bytes of the first record (the
// module), enough to tell what kind of image it is.
blob_inspection inspect_blob(std::string_view blob, std::string& module_head, std::size_t head_size);
// The same, handing every record's content to `content` as it is decoded.
blob_inspection inspect_blob(
    std::string_view blob, const std::function<void(std::size_t record, const char* data, std::size_t size)>& content);

// Decodes a blob that passes inspection into its records, contents included.
// Throws std::runtime_error with the inspection's message otherwise.
std::vector<archive_record> read_blob(std::string_view blob);

}  // namespace morvel::pack
