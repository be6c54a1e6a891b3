// The packer's system operations on Windows (tools/pack/platform.h).
#include "platform.h"
#include "errno_error.h"

#include "pack.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

namespace morvel::pack::platform {

std::uint64_t process_id() { return GetCurrentProcessId(); }

bool process_running(std::uint64_t pid) {
    // Process ids are 32 bits wide here; a larger number would be cut by the cast and could match
    // an unrelated process.
    if (pid > 0xFFFFFFFFu) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // Windows reports ERROR_INVALID_PARAMETER for an id that no process has. Other failures, such
    // as denied access, count as running.
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    // An exited process can still be opened while someone holds a handle to it, so opening proves
    // little. Its handle is signaled from the exit on, and a zero wait that times out therefore
    // means it still runs.
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::optional<std::string> folder_path(user_folder folder) {
    wchar_t path[MAX_PATH + 1] = {};
    if (folder == user_folder::temp) {
        DWORD length = GetTempPathW(MAX_PATH + 1, path);
        // On success the length leaves out the terminator; when the buffer is too small the call
        // returns the size it needs, which is above MAX_PATH.
        if (length == 0 || length > MAX_PATH) return std::nullopt;
    } else {
        int csidl = folder == user_folder::home ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA;
        if (SHGetFolderPathW(nullptr, csidl, nullptr, 0, path) != S_OK) return std::nullopt;
    }
    // GetTempPathW ends its result with a backslash, which is dropped so that a template can add
    // its own: "C:\Temp\" becomes "C:\Temp".
    std::wstring text = path;
    while (!text.empty() && text.back() == L'\\') text.pop_back();
    return name_for_display(std::filesystem::path(text));
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Windows splits the wide command line by its own rules. If that yields another number of
    // arguments than the C runtime did, the two cannot be matched up and argv is used as it
    // stands.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        // With -1 as the input length the size counts the terminator: "ab" gives 3, and the resize
        // below cuts the text back to 2. A failed conversion gives 0, and the one-character text
        // shrinks to an empty argument, which keeps the later ones in position.
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? size : 1, '\0');
        if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);
        arguments.push_back(std::move(text));
    }
    LocalFree(wide);
    return arguments;
}

std::filesystem::path own_executable_path(const char* argv0) {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is truncated and reported with the full buffer size, so a length
    // equal to it is a failure too.
    if (length == 0 || length >= path.size()) return std::filesystem::absolute(argv0);
    path.resize(length);
    return path;
}

new_file::new_file(const std::filesystem::path& path) : path_(path) {
    // _O_BINARY stops the runtime from turning each \n byte into \r\n, which would corrupt the
    // blob.
    fd_ = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd_ < 0) throw_errno("cannot create", path_);
}

new_file::~new_file() {
    if (fd_ >= 0) _close(fd_);
}

void new_file::write(const char* data, std::size_t size) {
    while (size > 0) {
        // _write takes an unsigned count but returns an int, so one call must stay below 2 GiB.
        // 2.5 GiB goes out as pieces of 1, 1 and 0.5 GiB.
        unsigned piece = static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size);
        int written = _write(fd_, data, piece);
        if (written < 0) throw_errno("cannot write", path_);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void new_file::sync_and_close() {
    if (_commit(fd_) != 0) throw_errno("cannot flush", path_);
    int fd = fd_;
    // Cleared before closing so that the destructor does not close the descriptor a second time if
    // this close fails.
    fd_ = -1;
    if (_close(fd) != 0) throw_errno("cannot close", path_);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // The code comes from Win32 and not from errno, hence system_category, where the other
        // failures here use the generic one.
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot rename '" + name_for_display(from) + "' to '" + name_for_display(to) + "'");
    }
}

std::optional<std::u16string> name_to_utf16(const std::filesystem::path& name) {
    const std::wstring& native = name.native();
    std::u16string units(native.begin(), native.end());
    // The UTF-8 result is thrown away; the conversion serves only as the test for unpaired
    // surrogates.
    if (!utf16_to_utf8(units)) return std::nullopt;
    return units;
}

std::string name_for_display(const std::filesystem::path& name) {
    const std::wstring& native = name.native();
    return display_utf8(std::u16string(native.begin(), native.end()));
}

// Not done on Windows: the console handler runs while the temporary is still
// open, and an open file cannot be deleted there. An interrupted run can leave
// its temporary next to the output; the next run with that output removes it
// (output.cpp).
void install_interrupt_cleanup() {}
void set_interrupt_cleanup(const std::filesystem::path*) {}

}  // namespace morvel::pack::platform
