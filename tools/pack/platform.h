// The only place that talks to the operating system directly. Everything else
// in the packer is portable C++17; the implementations for POSIX and Windows
// live in platform/win32.cpp and platform/posix.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvel::pack::platform {

bool stderr_is_terminal();

// The command line as UTF-8, whatever the system's code page: Windows
// takes it from the wide command line, POSIX keeps argv as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The running packer's own file, for the stubs installed beside it; argv0
// made absolute when the system cannot tell.
std::filesystem::path own_executable_path(const char* argv0);

// A file created exclusively (it must not exist yet), written sequentially and
// flushed to stable storage before it is closed, so that a rename over the
// real output never exposes a half-written blob after a crash.
class new_file {
public:
    explicit new_file(const std::filesystem::path& path);  // throws std::system_error on failure
    ~new_file();
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;

    void write(const char* data, std::size_t size);
    void sync_and_close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Atomically replaces `to` with `from` (both in the same directory).
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A file name as the build machine spells it, converted to UTF-16; nullopt if
// it is not valid UTF-8 (POSIX) or holds unpaired surrogates (Windows).
std::optional<std::u16string> name_to_utf16(const std::filesystem::path& name);
// The same name for messages: invalid bytes shown as \xNN.
std::string name_for_display(const std::filesystem::path& name);

// On SIGINT/SIGTERM/SIGHUP, remove the registered file before dying. Only the
// command installs the handlers; the library just keeps the path current.
void install_interrupt_cleanup();

// This process's id, and whether a process of that id is running (true when
// the system cannot tell: a temporary is kept rather than taken from a
// running packer).
std::uint64_t process_id();

// The folders a launcher started now by this user would use for {TEMP},
// {HOME} and {CACHE_DIR}, as UTF-8, by the launcher's own lookups (POSIX:
// $TMPDIR or /tmp, $HOME, $XDG_CACHE_HOME or ~/.cache; Windows: the
// temporary directory and the profile and local application-data folders).
// Nullopt when the lookup fails.
enum class user_folder { temp, home, cache };
std::optional<std::string> folder_path(user_folder folder);
bool process_running(std::uint64_t pid);
void set_interrupt_cleanup(const std::filesystem::path* path);

}  // namespace morvel::pack::platform
