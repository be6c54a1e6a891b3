// What the whole-process tests share: where the fixtures are, where the
// launcher unpacks, and reading the probe's report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/process_runner.h"

struct run_state;

namespace e2e {

std::filesystem::path fixture(const char* path);

// The folder below which the launcher makes its unpack directories.
std::filesystem::path cache_dir();
std::filesystem::path unpack_dir_of(std::uint32_t parent_id);

// The probe's "key=value" lines.
std::map<std::string, std::string> report_of(const std::string& out);

// Waits (bounded) until path exists; false when it never did.
bool wait_for_file(const std::filesystem::path& path, int timeout_ms = 20000);

std::filesystem::path scratch(const std::string& name);

// Options whose environment makes {TEMP} name temp: TMPDIR natively, TMP
// under Windows.
run_options with_temp(std::filesystem::path temp);

std::u16string text(const std::filesystem::path& path);

// A fresh run state of a parent about to unpack into directory, nothing
// started, that the event handler acts on. It lives until the process ends,
// as an unpacking parked on its flags needs it to.
run_state* prepare_unpack(const std::filesystem::path& directory);

// A blob of 3000 files of 20000 bytes after a module: enough that an event
// lands while they are being written.
const std::string& many_files_blob(std::uint64_t frame_size = 0);

}  // namespace e2e
