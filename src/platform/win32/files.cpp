#include "platform/win32/windows_text.h"

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"
#include "platform/spread.h"
#include "platform/text.h"

platform_file platform_create_file(const char16_t* path) {
    // The run directory is fresh: only a second record of the same name finds
    // its file there, and overwrites it. Under Wine CREATE_ALWAYS costs a
    // truncate, which makes ext4 flush the file to disk at close.
    HANDLE file = CreateFileW(as_wide(path), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        file = CreateFileW(as_wide(path), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    }
    return file == INVALID_HANDLE_VALUE ? nullptr : static_cast<platform_file>(file);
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

// The hold keeps the directory in place (no rename, no delete while it is
// held), so its full path names what is below it.
platform_file platform_create_file_below(const platform_directory_hold*, const char16_t* path, std::size_t) {
    return platform_create_file(path);
}

platform_directory_result platform_create_directory_below(const platform_directory_hold*, const char16_t* path,
                                                          std::size_t) {
    return platform_create_directory(path);
}

bool platform_is_directory(const char16_t* path) {
    DWORD attributes = GetFileAttributesW(as_wide(path));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

constexpr std::size_t long_path_capacity = 32768;

// Calls visit(entry_length, entry) for every entry of the directory in
// path[0, length) ("\\?\" form, so no name is cut at MAX_PATH), with the
// entry's full path in path[0, entry_length); names that do not fit are
// left out. Stops when visit returns false. path[length] is 0 afterwards.
template <typename Visit>
void for_each_entry(wchar_t* path, std::size_t length, Visit visit) {
    if (length + 3 > long_path_capacity) return;
    path[length] = L'\\';
    path[length + 1] = L'*';
    path[length + 2] = 0;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(path, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        path[length] = 0;
        return;
    }
    do {
        const wchar_t* name = entry.cFileName;
        if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
        std::size_t name_length = wcslen(name);
        if (length + 1 + name_length + 1 > long_path_capacity) continue;
        path[length] = L'\\';
        for (std::size_t i = 0; i <= name_length; ++i) path[length + 1 + i] = name[i];
        if (!visit(length + 1 + name_length, entry)) break;
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    path[length] = 0;
}

bool walks_into(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Removes what it can of the tree below the directory in path[0, length),
// depth first; links and junctions are removed, not followed.
void delete_below(wchar_t* path, std::size_t length) {
    for_each_entry(path, length, [path](std::size_t entry_length, const WIN32_FIND_DATAW& entry) {
        DWORD attributes = entry.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
        if (walks_into(attributes)) delete_below(path, entry_length);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            RemoveDirectoryW(path);
        } else {
            DeleteFileW(path);
        }
        return true;
    });
}

// The files of a tree, collected by one walk so that they can be removed
// side by side, the largest first: removing a file costs the system time in
// proportion to its size, and on Windows a scanner may look at each one.
struct tree_file {
    std::uint64_t size;
    wchar_t* path;  // "\\?\" form
};

struct tree_files {
    tree_file* items;
    std::size_t count;
    std::size_t capacity;
};

bool add_file(tree_files* files, const wchar_t* path, std::size_t length, std::uint64_t size) {
    HANDLE heap = GetProcessHeap();
    if (files->count == files->capacity) {
        std::size_t capacity = files->capacity == 0 ? 256 : files->capacity * 2;
        void* grown = files->items == nullptr ? HeapAlloc(heap, 0, capacity * sizeof(tree_file))
                                              : HeapReAlloc(heap, 0, files->items, capacity * sizeof(tree_file));
        if (grown == nullptr) return false;
        files->items = static_cast<tree_file*>(grown);
        files->capacity = capacity;
    }
    auto* copy = static_cast<wchar_t*>(HeapAlloc(heap, 0, (length + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return false;
    for (std::size_t i = 0; i <= length; ++i) copy[i] = path[i];
    files->items[files->count++] = {size, copy};
    return true;
}

// Notes the files (links among them) below path[0, length), walking the
// directories that delete_below walks.
void collect_below(wchar_t* path, std::size_t length, tree_files* files) {
    for_each_entry(path, length, [path, files](std::size_t entry_length, const WIN32_FIND_DATAW& entry) {
        if (walks_into(entry.dwFileAttributes)) {
            collect_below(path, entry_length, files);
            return true;
        }
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
        std::uint64_t size = (std::uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow;
        return add_file(files, path, entry_length, size);
    });
}

void delete_file(void* files, std::size_t index) {
    const wchar_t* path = static_cast<tree_files*>(files)->items[index].path;
    if (!DeleteFileW(path) && GetLastError() == ERROR_ACCESS_DENIED) {
        DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
            DeleteFileW(path);
        }
    }
}

// What cannot go here (a file held open) is left for the walk that follows.
void delete_files_side_by_side(wchar_t* path, std::size_t length) {
    tree_files files = {nullptr, 0, 0};
    collect_below(path, length, &files);
    path[length] = 0;
    std::size_t threads = platform_threads_for_files(files.count);
    if (threads > 1) {
        std::sort(files.items, files.items + files.count,
                  [](const tree_file& a, const tree_file& b) { return a.size > b.size; });
        platform_spread_work(files.count, threads, delete_file, &files);
    }
    HANDLE heap = GetProcessHeap();
    for (std::size_t i = 0; i < files.count; ++i) HeapFree(heap, 0, files.items[i].path);
    if (files.items != nullptr) HeapFree(heap, 0, files.items);
}

void delete_tree_long(const char16_t* path) {
    // Only a full drive path below a drive's root, in its normal form (no
    // "/", ".", ".."), is walked: the "\\?\" form takes every name as it is.
    // A buffer of its own per call: the main thread and the event handler
    // may both be deleting at the same moment.
    auto* buffer = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, long_path_capacity * sizeof(wchar_t)));
    if (buffer == nullptr) return;
    const std::size_t prefix = 4;  // "\\?\"
    DWORD length = GetFullPathNameW(as_wide(path), static_cast<DWORD>(long_path_capacity - prefix), buffer + prefix,
                                    nullptr);
    wchar_t* full = buffer + prefix;
    if (length > 3 && length < long_path_capacity - prefix && full[1] == L':' && full[2] == L'\\') {
        buffer[0] = L'\\';
        buffer[1] = L'\\';
        buffer[2] = L'?';
        buffer[3] = L'\\';
        std::size_t total = prefix + length;
        while (total > prefix + 3 && buffer[total - 1] == L'\\') buffer[--total] = 0;
        // Never a drive's root itself, and never what a link at the top
        // leads to: the link alone is removed.
        DWORD attributes = total > prefix + 3 ? GetFileAttributesW(buffer) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(buffer);
            } else {
                DeleteFileW(buffer);
            }
        } else if (attributes != INVALID_FILE_ATTRIBUTES) {
            delete_files_side_by_side(buffer, total);
            delete_below(buffer, total);
            RemoveDirectoryW(buffer);
        }
    }
    HeapFree(GetProcessHeap(), 0, buffer);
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

void platform_path_from_native(char16_t*) {}
