// The archive record loop over arbitrary streams and blobs, in both roles.
//
// Input: flags:u8 injection:u8 index:u8, then a script (fuzz_support.h) or,
// in raw mode, the blob itself.
//   flags bit 0      child role
//   flags bits 1-2   0, 1: script in raw and RLE blocks; 2: script through
//                    zstd's encoder; 3: raw blob bytes
//   flags bits 3-7   frame options (frame_options_from)
//   injection bits 0-2  which file-system step fails at the index-th call,
//                    or when the event handler raises shutting_down (see
//                    enum injection)
//   injection bit 3  unpack below a drive root where nothing exists yet, so
//                    that directory creation climbs to the drive
//   injection bits 4-6  writer threads beside the decoding one, 1 + value
//
// The stream the reader will hand out is known (the expanded script, or an
// independent decode of the raw blob), so an independent parse predicts the
// outcome; the file system is then checked against the records.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_findFrameCompressedSize
#include <zstd.h>

#include "fake_platform.h"
#include "fuzz_support.h"
#include "common/launcher_role.h"
#include "pack.h"
#include "payload/reader.h"
#include "payload/unpack.h"

namespace {

enum injection : std::uint8_t {
    none = 0,
    failing_file = 1,
    failing_write = 2,
    failing_directory = 3,
    shutdown_at_write = 4,
    shutdown_before_start = 5,
};

struct unpack_run {
    launcher_role role;
    const char16_t* unpack_directory;
    const unsigned char* blob;
    std::size_t size;
    std::size_t writers;
};

// The directory memo outlives each run, as it outlives nothing in a process:
// next_unpack_directory keeps its entries from matching.
payload_reader g_reader;
unpack_state g_unpacking;

void unpack_body(void* context) {
    auto* run = static_cast<unpack_run*>(context);
    g_unpacking.writers = run->writers;
    payload_open(&g_reader, run->blob, run->size);
    unpack_archive(&g_reader, &g_unpacking, run->role, run->unpack_directory, fake::run_flags());
}

// Escapes through ".." are how a Windows file system treats such names; the
// packer never stores them, and the launcher trusts its own payload. Set
// MORVEL_FUZZ_STRICT_CONTAINMENT=1 to make any escape a failure regardless.
bool strict_containment() {
    static const bool strict = [] {
        const char* value = std::getenv("MORVEL_FUZZ_STRICT_CONTAINMENT");
        return value != nullptr && value[0] == '1';
    }();
    return strict;
}

// Half of the main thread's 2 MiB on Windows: the rest is for the frames
// above the unpack loop and for the system. MORVEL_FUZZ_STACK_BUDGET_KB
// sets another budget; 0 turns the check off.
std::size_t stack_budget() {
    static const std::size_t budget = [] {
        const char* value = std::getenv("MORVEL_FUZZ_STACK_BUDGET_KB");
        return (value != nullptr ? std::strtoul(value, nullptr, 10) : 1024ul) * 1024;
    }();
    return budget;
}

// Names the packer would store, with no name used both as a file and as a
// directory: for these the file system never refuses a step.
bool names_are_clean(const std::vector<fuzz::model_record>& records) {
    std::set<std::u16string> files;
    std::set<std::u16string> directories;
    for (const auto& record : records) {
        if (morvel::pack::check_name(record.name)) return false;
        std::u16string folded = morvel::pack::fold_case(record.name);
        if (directories.count(folded) != 0) return false;
        files.insert(folded);
        for (std::size_t cut = folded.find(u'\\'); cut != std::u16string::npos; cut = folded.find(u'\\', cut + 1)) {
            if (files.count(folded.substr(0, cut)) != 0) return false;
            directories.insert(folded.substr(0, cut));
        }
    }
    return true;
}

// A name no earlier run used, so that no entry of the core's directory memo
// (which outlives the fake file system's reset) can match below it.
std::u16string next_unpack_directory(bool on_bare_drive) {
    static std::uint64_t counter = 0;
    std::u16string number;
    for (char digit : std::to_string(++counter)) number.push_back(static_cast<char16_t>(digit));
    if (on_bare_drive) return u"D:\\Fresh" + number + u"\\Lumen\\.run" + number;
    return std::u16string(fake::local_app_data_folder) + u"\\Lumen\\.run" + number;
}

// A blob the parent decodes frame by frame on several threads (every frame
// records its size), one of whose frames is damaged: that frame is refused
// whole, where the sequential decoder would have handed out its bytes up to
// the damage, so the stream's model does not apply.
bool has_a_damaged_frame_of_many(const unsigned char* blob, std::size_t size) {
    if (size < 3) return false;
    std::size_t at = 3;
    int frames = 0;
    bool damaged = false;
    while (size - at >= 4) {
        std::size_t length = ZSTD_findFrameCompressedSize(blob + at, size - at);
        if (ZSTD_isError(length)) break;
        unsigned long long content = ZSTD_getFrameContentSize(blob + at, size - at);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) break;
        if (content > (16u << 20)) {
            damaged = true;
        } else {
            std::string out(static_cast<std::size_t>(content), '\0');
            std::size_t decoded = ZSTD_decompress(out.data(), out.size(), blob + at, length);
            if (ZSTD_isError(decoded) || decoded != content) damaged = true;
        }
        ++frames;
        at += length;
    }
    return frames >= 2 && damaged;
}

bool is_fs_failure_message() {
    const std::string& text = fake::stderr_text();
    return fake::stdout_text().empty() && (text.rfind("Error, failed to open '", 0) == 0 ||
                                           text.rfind("Error, couldn't unpack file to target path. (", 0) == 0);
}

bool matches_model_ending(const fake::outcome& result, fuzz::model_end end) {
    switch (end) {
        case fuzz::model_end::end_marker:
        case fuzz::model_end::child_stop:
            return result.how == fake::ending::returned && fake::stdout_text().empty() && fake::stderr_text().empty();
        case fuzz::model_end::truncated:
            return result.how == fake::ending::exited && result.status == 2 &&
                   fake::stdout_text() == "Error, couldn't decode attached data.\n" && fake::stderr_text().empty();
        case fuzz::model_end::name_too_long:
            return result.how == fake::ending::terminated && result.status == 70 && fake::stdout_text().empty() &&
                   fake::stderr_text().empty();
    }
    return false;
}

void check_files(const std::u16string& unpack_directory, const fuzz::archive_model& model) {
    auto unpack_key = fake::path_key(unpack_directory);
    fuzz::check(unpack_key.has_value(), "the unpack directory has no key");
    // The last record of each path wins, as it overwrites the earlier ones.
    std::map<std::u16string, const std::string*> expected;
    for (const auto& record : model.records) {
        auto key = fake::path_key(unpack_directory + u"\\" + record.name);
        fuzz::check(key.has_value(), "a record unpacked to a path the file system refuses");
        expected[*key] = &record.content;
    }
    for (const auto& [key, content] : expected) {
        bool found = false;
        for (const auto& entry : fake::entries()) {
            if (entry.key != key) continue;
            found = true;
            fuzz::check(!entry.directory, "a record's path is a directory");
            fuzz::check(entry.content == *content, "a file's content differs from its record");
        }
        fuzz::check(found, "a record's file is missing");
    }
    for (const auto& entry : fake::entries()) {
        if (entry.directory || !fake::key_is_below(entry.key, *unpack_key)) continue;
        fuzz::check(expected.count(entry.key) != 0, "a file below the unpack directory that no record names");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::reset_on_return clean_up;
    fuzz::byte_reader input(data, size);
    std::uint8_t flags = input.u8();
    std::uint8_t injection_byte = input.u8();
    auto inject = static_cast<injection>(injection_byte & 7);
    bool on_bare_drive = (injection_byte & 8) != 0;
    std::size_t writers = 1 + ((injection_byte >> 4) & 7);
    std::uint8_t index = input.u8();
    bool child = (flags & 1) != 0;
    int mode = (flags >> 1) & 3;

    std::string blob_bytes;
    std::string stream;
    bool stream_known = true;
    blob_bytes = fuzz::blob_for_mode(input.rest(), flags, mode, &stream);
    fuzz::exact_block blob = fuzz::exact_copy(blob_bytes);
    fuzz::reference_stream reference = fuzz::reference_decode(blob.data.get(), blob.size, fuzz::stream_limit + 1);
    if (mode == 3) {
        stream = reference.bytes;
        stream_known = !reference.limit_hit;
    } else {
        fuzz::check(reference.bytes == stream && !reference.limit_hit,
                    "the harness built a frame that decodes wrongly");
    }

    fake::reset();
    std::u16string unpack_directory = next_unpack_directory(on_bare_drive);
    launcher_role role = child ? launcher_role::child : launcher_role::parent;
    switch (inject) {
        case failing_file: fake::settings().fail_create_file = index; break;
        case failing_write: fake::settings().fail_write = index; break;
        case failing_directory: fake::settings().fail_directory = index; break;
        case shutdown_at_write: fake::settings().shut_down_at_write = index; break;
        case shutdown_before_start: fake::run_flags()->shutting_down = true; break;
        default: inject = none; break;
    }

    unpack_run run{role, unpack_directory.c_str(), blob.data.get(), blob.size, writers};
    fake::outcome result = fake::run_guarded(unpack_body, &run);
    payload_close(&g_reader);

    // Whatever the input, these hold.
    fuzz::trace("unpack", result);
    fuzz::check_messages();
    if (stack_budget() != 0) {
        fuzz::check(fake::deepest_stack() <= stack_budget(), "unpacking needs more stack than Windows gives it");
    }
    const fake::counters& counters = fake::fs_counters();
    fuzz::check(counters.bad_handles == 0, "a write or close of a handle that is not open");
    fuzz::check(counters.steps_after_shutdown == 0, "a file-system step after shutting_down was raised");
    if (result.how == fake::ending::exited) {
        fuzz::check(result.status == 2, "an exit status other than 2");
        fuzz::check(!fake::stdout_text().empty() || !fake::stderr_text().empty(), "an exit without a message");
    }
    if (result.how == fake::ending::terminated) fuzz::check(result.status == 70, "a termination status other than 70");
    if (result.how == fake::ending::parked) {
        fuzz::check(fake::run_flags()->shutting_down, "parked without a shutdown");
        fuzz::check(counters.open_files == 0, "parked holding a file open");
        fuzz::check(!fake::run_flags()->unpack_writing, "parked with unpack_writing still set");
    }
    if (result.how == fake::ending::returned) {
        fuzz::check(counters.open_files == 0, "unpacking ended holding a file open");
        if (!child) fuzz::check(!fake::run_flags()->unpack_writing, "unpacking ended with unpack_writing still set");
    }
    if (child) {
        fuzz::check(counters.directory_calls == 0 && counters.files_created == 0, "the child touched the file system");
    }

    if (!reference.header_ok) {
        fuzz::check(result.how == fake::ending::exited && result.status == 2 &&
                        fake::stdout_text() == "Error, couldn't find attached data header.\n",
                    "a blob without the header was not refused");
        return 0;
    }
    if (!stream_known) return 0;
    if (!child && has_a_damaged_frame_of_many(blob.data.get(), blob.size)) {
        fuzz::check(result.how != fake::ending::returned || fake::stdout_text().empty(),
                    "a blob with a damaged frame unpacked with a message");
        return 0;
    }
    fuzz::archive_model model = fuzz::parse_archive(stream, child);

    std::u16string expected_main;
    if (!model.records.empty()) expected_main = unpack_directory + u"\\" + model.records.front().name;
    fuzz::check(expected_main == g_unpacking.module_path, "the main module path is not the first record's path");

    bool clean = names_are_clean(model.records);
    auto unpack_key = fake::path_key(unpack_directory);
    if (clean || strict_containment()) {
        for (const auto& key : counters.created_keys) {
            fuzz::check(fake::key_is_below(key, *unpack_key), "a file was written outside the unpack directory");
        }
    }

    bool expected_ending = matches_model_ending(result, model.end);
    if (child || (clean && inject == none)) {
        fuzz::check(expected_ending, "the run did not end as the stream says");
    } else if (!expected_ending) {
        bool fs_refusal = result.how == fake::ending::exited && is_fs_failure_message();
        bool shutdown = result.how == fake::ending::parked &&
                        (inject == shutdown_at_write || inject == shutdown_before_start);
        fuzz::check(fs_refusal || shutdown, "the run ended neither as the stream says nor by a file-system refusal");
    }

    if (result.how == fake::ending::returned && !child) check_files(unpack_directory, model);
    return 0;
}
