#include "platform/win32/windows_text.h"

#include <string>

#include "common/text.h"
#include "platform/platform.h"

platform_file platform_create_file(const char16_t* path) {
    HANDLE file = CreateFileW(as_wide(path), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool platform_write_file(platform_file file, const void* bytes, std::uint32_t count) {
    DWORD written = 0;
    return WriteFile(static_cast<HANDLE>(file), bytes, count, &written, nullptr) != 0;
}

void platform_close_file(platform_file file) { CloseHandle(static_cast<HANDLE>(file)); }

platform_directory_result platform_create_directory(const char16_t* path) {
    if (CreateDirectoryW(as_wide(path), nullptr)) return platform_directory_result::created;
    return GetLastError() == ERROR_ALREADY_EXISTS ? platform_directory_result::already_exists
                                                  : platform_directory_result::failed;
}

bool platform_is_directory(const char16_t* path) {
    DWORD attributes = GetFileAttributesW(as_wide(path));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// Removes what it can of the tree below directory (which ends in no
// backslash and is in "\\?\" form, so no name is cut at MAX_PATH), depth
// first; links and junctions are removed, not followed.
void delete_below(std::wstring& directory) {
    std::size_t length = directory.size();
    directory += L"\\*";
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(directory.c_str(), &entry);
    directory.resize(length);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        directory += L"\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            SetFileAttributesW(directory.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        }
        bool descend = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (descend) delete_below(directory);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            RemoveDirectoryW(directory.c_str());
        } else {
            DeleteFileW(directory.c_str());
        }
        directory.resize(length);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

void delete_tree_long(const char16_t* path) {
    // Only a full drive path below a drive's root, in its normal form (no
    // "/", ".", ".."), is walked: the "\\?\" form takes every name as it is.
    // A buffer of its own per call: the main thread and the event handler
    // may both be deleting at the same moment.
    std::wstring full(32768, L'\0');
    DWORD length = GetFullPathNameW(as_wide(path), 32768, full.data(), nullptr);
    if (length == 0 || length >= 32768 || length <= 3 || full[1] != L':' || full[2] != L'\\') return;
    full.resize(length);
    std::wstring directory = L"\\\\?\\" + full;
    while (directory.back() == L'\\') directory.pop_back();
    delete_below(directory);
    RemoveDirectoryW(directory.c_str());
}

}  // namespace

// The tree is removed by a walk of its own rather than the shell's FO_DELETE
// operation: the shell stops at paths longer than MAX_PATH, which a deep
// archive makes (the directory would outlive the run), and Wine's version of
// it was seen deleting files outside the tree (the working directory) when
// it met such a path. Like the shell with FOF_NOCONFIRMATION | FOF_SILENT |
// FOF_NOERRORUI, the walk asks nothing, shows nothing and deletes for good;
// what it cannot delete (a file held open) stays for the next attempt.
void platform_delete_tree(const char16_t* path) { delete_tree_long(path); }

std::size_t platform_own_executable_path(char16_t* out, std::size_t capacity) {
    return GetModuleFileNameW(nullptr, as_wide(out), as_dword(capacity));
}

std::ptrdiff_t platform_final_path(char16_t* path, std::size_t capacity) {
    HANDLE file = CreateFileW(as_wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return platform_final_path_unopenable;
    using final_path_function = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
    auto final_path = reinterpret_cast<final_path_function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW")));
    std::ptrdiff_t reported = 0;
    if (final_path != nullptr) {
        // Into a buffer of its own: path must keep its text when the call fails.
        static wchar_t result[own_path_capacity];
        DWORD room = as_dword(capacity < own_path_capacity ? capacity : own_path_capacity);
        DWORD length = final_path(file, result, room, 0);
        if (length != 0 && length < room) {
            for (DWORD i = 0; i <= length; ++i) path[i] = static_cast<char16_t>(result[i]);
        }
        reported = length;
    }
    CloseHandle(file);
    return reported;
}

std::size_t platform_short_path(const char16_t* path, char16_t* out, std::size_t capacity) {
    return GetShortPathNameW(as_wide(path), capacity == 0 ? nullptr : as_wide(out), as_dword(capacity));
}

const char16_t* platform_native_path(const char16_t* path) { return path; }
