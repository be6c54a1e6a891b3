// The packer's system operations on POSIX (tools/pack/platform.h).
#include "platform.h"
#include "errno_error.h"

#include "pack.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::pack::platform {

std::uint64_t process_id() { return static_cast<std::uint64_t>(getpid()); }

bool process_running(std::uint64_t pid) {
    // kill treats zero and negative ids as process groups, and an id above INT32_MAX would turn
    // negative in the cast, so neither reaches it.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
    // Signal 0 delivers nothing and only tests that the process exists. A refusal such as EPERM
    // still proves that it does, for instance under another user, so ESRCH alone counts as gone.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<std::string> folder_path(user_folder folder) {
    // A relative value counts as unset, since it would name a different folder from each working
    // directory.
    auto absolute = [](const char* value) { return value != nullptr && value[0] == '/'; };
    const char* home = std::getenv("HOME");
    switch (folder) {
        case user_folder::temp: {
            const char* temp = std::getenv("TMPDIR");
            // Trailing slashes go, so that "/var/tmp//" gives "/var/tmp"; the size test below
            // keeps a bare "/" from becoming empty.
            std::string path = absolute(temp) ? temp : "/tmp";
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            return path;
        }
        case user_folder::home:
            if (home == nullptr || home[0] == 0) return std::nullopt;
            return std::string(home);
        case user_folder::cache: {
            const char* cache = std::getenv("XDG_CACHE_HOME");
            if (absolute(cache)) return std::string(cache);
            // HOME matters only for this fallback: with an absolute XDG_CACHE_HOME the lookup
            // succeeds even when HOME is unset.
            if (home == nullptr || home[0] == 0) return std::nullopt;
            return std::string(home) + "/.cache";
        }
    }
    return std::nullopt;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::filesystem::path own_executable_path(const char* argv0) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::absolute(argv0) : path;
}

new_file::new_file(const std::filesystem::path& path) : path_(path) {
    do {
        // O_EXCL makes an existing name, even a dangling symlink, fail with EEXIST instead of
        // being opened. The umask narrows 0666.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_errno("cannot create", path_);
}

// Reached with an open descriptor only when sync_and_close did not run or its flush failed. It
// closes without flushing and leaves the file on disk, so removing it is up to the caller.
new_file::~new_file() {
    if (fd_ >= 0) ::close(fd_);
}

void new_file::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write", path_);
        }
        // The kernel may take fewer bytes than offered: if 60 of 100 are written, the next round
        // offers the remaining 40 from byte 60 on.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void new_file::sync_and_close() {
    if (::fsync(fd_) != 0) throw_errno("cannot flush", path_);
    int fd = fd_;
    // Forgotten before the close, so that when close fails and the throw unwinds, the destructor
    // does not close the same number again; by then it could belong to another open file.
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("cannot close", path_);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        // Saved first, because building the message allocates and converts names, which may change
        // errno.
        int code = errno;
        throw std::system_error(code, std::generic_category(),
                                "cannot rename '" + name_for_display(from) + "' to '" + name_for_display(to) + "'");
    }
}

std::optional<std::u16string> name_to_utf16(const std::filesystem::path& name) { return utf8_to_utf16(name.native()); }

std::string name_for_display(const std::filesystem::path& name) {
    const std::string& bytes = name.native();
    if (utf8_to_utf16(bytes)) return bytes;
    // Keep the valid parts readable and show the rest byte by byte.
    std::string shown;
    // Each round takes the shortest run of one to four bytes that converts, which is one
    // character, as UTF-8 needs at most four. C3 A9 fails at length 1 and passes at 2; a lone FF
    // passes at no length, is shown as \xFF, and the scan moves on by one byte.
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 1;
        while (length <= 4 && i + length <= bytes.size() && !utf8_to_utf16(bytes.substr(i, length))) ++length;
        if (length <= 4 && i + length <= bytes.size()) {
            shown.append(bytes, i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(bytes[i]));
            shown += escaped;
            ++i;
        }
    }
    return shown;
}

namespace {

// A fixed buffer, since a signal handler may neither allocate nor use a path object that the main
// code could be changing.
char g_cleanup_path[4096];
volatile std::sig_atomic_t g_cleanup_armed = 0;

// Limited to calls that POSIX allows in a handler. Raising the signal again under its default
// action lets the parent see a death by that signal rather than an ordinary exit.
extern "C" void remove_and_die(int signal_number) {
    if (g_cleanup_armed) ::unlink(g_cleanup_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

void set_interrupt_cleanup(const std::filesystem::path* path) {
    // The flag drops before the path is overwritten and rises after the copy, so that the handler
    // does not unlink a half-copied name. A null path, or one that does not fit with its
    // terminator, leaves nothing registered.
    g_cleanup_armed = 0;
    if (!path) return;
    const std::string& native = path->native();
    if (native.size() >= sizeof g_cleanup_path) return;
    std::memcpy(g_cleanup_path, native.c_str(), native.size() + 1);
    g_cleanup_armed = 1;
}

}  // namespace morvel::pack::platform
