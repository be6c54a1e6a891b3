// Run directories on Windows: made with an access list of their own, held by
// a handle that shares no delete access (so nobody can rename or remove the
// directory while it is held), taken by a rename through a handle that no
// holder can open beside.
#include "platform/win32/windows_text.h"

#include <sddl.h>

#include "platform/text.h"
#include "platform/platform.h"
#include "platform/win32/win32_security.h"

struct platform_directory_hold {
    HANDLE handle;
    // Made through this handle, which may rename the directory too: until
    // its first move, no other process can hold it, and nobody can rename
    // or remove it.
    bool renames = false;
};

struct platform_listing {
    HANDLE search;
    WIN32_FIND_DATAW entry;
    bool pending;
};

namespace {

constexpr DWORD directory_flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

}  // namespace

// What a per-user folder admits by default: the user, the system and the
// administrators, inherited by everything made inside. Null when it cannot be
// made; the directory then gets the default security of where it is.
PSECURITY_DESCRIPTOR win32_private_security() {
    static PSECURITY_DESCRIPTOR made = nullptr;
    if (made != nullptr) return made;
    // advapi32 is looked up, not imported: only the parent needs it, once,
    // and an import would load it into every start.
    HMODULE advapi32 = LoadLibraryW(L"advapi32.dll");
    if (advapi32 == nullptr) return nullptr;
    auto open_token = system_function<decltype(&OpenProcessToken)>(advapi32, "OpenProcessToken");
    auto token_information = system_function<decltype(&GetTokenInformation)>(advapi32, "GetTokenInformation");
    auto sid_text_of = system_function<decltype(&ConvertSidToStringSidW)>(advapi32, "ConvertSidToStringSidW");
    auto descriptor_of = system_function<decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW)>(
        advapi32, "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    if (open_token == nullptr || token_information == nullptr || sid_text_of == nullptr || descriptor_of == nullptr) {
        return nullptr;
    }
    HANDLE token = nullptr;
    if (!open_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    wchar_t* sid_text = nullptr;
    if (token_information(token, TokenUser, buffer, sizeof buffer, &size) &&
        sid_text_of(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid_text)) {
        static char16_t descriptor[512];
        text_copy(descriptor, 512, u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;");
        text_append(descriptor, 512, as_utf16(sid_text));
        text_append(descriptor, 512, u")");
        LocalFree(sid_text);
        if (!descriptor_of(as_wide(descriptor), SDDL_REVISION_1, &made, nullptr)) made = nullptr;
    }
    CloseHandle(token);
    return made;
}

namespace {

bool gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Renames what handle (opened with DELETE access) names to to, never over
// anything there.
bool rename_through(HANDLE handle, const char16_t* to) {
    std::size_t length = text_length(to);
    std::size_t size = sizeof(FILE_RENAME_INFO) + (length + 1) * sizeof(wchar_t);
    auto* rename = static_cast<FILE_RENAME_INFO*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (rename == nullptr) return false;
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    for (std::size_t i = 0; i <= length; ++i) rename->FileName[i] = static_cast<wchar_t>(to[i]);
    bool renamed = SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(size)) != 0;
    DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, rename);
    SetLastError(error);
    return renamed;
}

HANDLE open_for_delete(const char16_t* path) {
    return CreateFileW(as_wide(path), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, directory_flags, nullptr);
}

HANDLE open_for_hold(const char16_t* path) {
    // Listing access takes part in sharing, so the missing delete sharing
    // keeps every rename and delete of the directory out while it is held.
    return CreateFileW(as_wide(path), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, directory_flags, nullptr);
}

}  // namespace

namespace {

// The directory made and opened in one step, so that there is no moment in
// which it exists unheld: the handle shares no delete access (and takes it,
// to rename the directory into place, when it will move). ntdll's
// NtCreateFile, looked up: the Win32 calls make a directory and open it in
// two.
struct unicode_text {
    USHORT length;
    USHORT maximum_length;
    PWSTR buffer;
};
struct object_attributes {
    ULONG length;
    HANDLE root_directory;
    unicode_text* object_name;
    ULONG attributes;
    PVOID security_descriptor;
    PVOID security_quality_of_service;
};
struct io_status {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
using create_file_function = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, object_attributes*, io_status*, PLARGE_INTEGER, ULONG,
                                          ULONG, ULONG, ULONG, PVOID, ULONG);
using status_to_error_function = ULONG(NTAPI*)(LONG);

constexpr LONG status_name_collision = static_cast<LONG>(0xC0000035);
constexpr ULONG disposition_create = 2;             // FILE_CREATE
constexpr ULONG option_directory = 0x1;             // FILE_DIRECTORY_FILE
constexpr ULONG option_synchronous = 0x20;          // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG option_reparse_point = 0x200000;    // FILE_OPEN_REPARSE_POINT
constexpr ULONG attribute_case_insensitive = 0x40;  // OBJ_CASE_INSENSITIVE

// The system's own form of a full path: "\??\C:\..." or "\??\UNC\server\...".
bool nt_path(const char16_t* path, wchar_t* out, std::size_t capacity) {
    static wchar_t full[path_capacity];
    DWORD length = GetFullPathNameW(as_wide(path), path_capacity, full, nullptr);
    if (length == 0 || length >= path_capacity) return false;
    const wchar_t* rest = full;
    const wchar_t* prefix = L"\\??\\";
    if (full[0] == L'\\' && full[1] == L'\\' && full[2] == L'?' && full[3] == L'\\') {
        rest = full + 4;
    } else if (full[0] == L'\\' && full[1] == L'\\') {
        rest = full + 2;
        prefix = L"\\??\\UNC\\";
    }
    std::size_t prefix_length = wcslen(prefix);
    std::size_t rest_length = wcslen(rest);
    if (prefix_length + rest_length + 1 > capacity) return false;
    for (std::size_t i = 0; i < prefix_length; ++i) out[i] = prefix[i];
    for (std::size_t i = 0; i <= rest_length; ++i) out[prefix_length + i] = rest[i];
    return true;
}

HANDLE create_and_open(const char16_t* path, bool will_move, platform_directory_result* result) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto create = system_function<create_file_function>(ntdll, "NtCreateFile");
    auto to_error = system_function<status_to_error_function>(ntdll, "RtlNtStatusToDosError");
    static wchar_t name_buffer[path_capacity + 8];
    if (create == nullptr || to_error == nullptr || !nt_path(path, name_buffer, path_capacity + 8)) {
        *result = platform_directory_result::failed;
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    unicode_text name = {static_cast<USHORT>(wcslen(name_buffer) * sizeof(wchar_t)),
                         static_cast<USHORT>((wcslen(name_buffer) + 1) * sizeof(wchar_t)), name_buffer};
    object_attributes attributes = {sizeof attributes,        nullptr, &name, attribute_case_insensitive,
                                    win32_private_security(), nullptr};
    io_status status = {};
    HANDLE handle = INVALID_HANDLE_VALUE;
    ACCESS_MASK access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (will_move ? DELETE : 0);
    LONG made = create(&handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, disposition_create,
                       option_directory | option_synchronous | option_reparse_point, nullptr, 0);
    if (made >= 0) {
        *result = platform_directory_result::created;
        return handle;
    }
    *result = made == status_name_collision ? platform_directory_result::already_exists
                                            : platform_directory_result::failed;
    SetLastError(to_error(made));
    return INVALID_HANDLE_VALUE;
}

}  // namespace

const bool platform_hold_survives_rename = false;

platform_directory_hold* platform_create_held_directory(const char16_t* path, bool will_move,
                                                        platform_directory_result* result) {
    HANDLE handle = create_and_open(path, will_move, result);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* hold = static_cast<platform_directory_hold*>(HeapAlloc(GetProcessHeap(), 0, sizeof(platform_directory_hold)));
    if (hold == nullptr) {
        CloseHandle(handle);
        RemoveDirectoryW(as_wide(path));
        *result = platform_directory_result::failed;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    hold->handle = handle;
    hold->renames = will_move;
    return hold;
}

platform_directory_hold* platform_hold_directory(const char16_t* path) {
    HANDLE handle = open_for_hold(path);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        SetLastError(ERROR_DIRECTORY);
        return nullptr;
    }
    // From the process heap: the launcher links none of the C++ runtime's.
    auto* hold = static_cast<platform_directory_hold*>(HeapAlloc(GetProcessHeap(), 0, sizeof(platform_directory_hold)));
    if (hold == nullptr) {
        CloseHandle(handle);
        return nullptr;
    }
    hold->handle = handle;
    hold->renames = false;
    return hold;
}

void platform_release_directory(platform_directory_hold* hold) {
    if (hold == nullptr) return;
    CloseHandle(hold->handle);
    HeapFree(GetProcessHeap(), 0, hold);
}

platform_take_result platform_take_directory(const char16_t* path, const char16_t* tombstone) {
    // Opened for delete: fails beside any holder, and keeps new holders out
    // until the rename is done. A reparse point is opened, and moved, itself.
    HANDLE handle = open_for_delete(path);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (gone(error)) return platform_take_result::gone;
        return error == ERROR_SHARING_VIOLATION ? platform_take_result::held : platform_take_result::failed;
    }
    // Only a directory is taken: a file or a link of that name is none of
    // the launcher's.
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
        return platform_take_result::failed;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        return platform_take_result::not_ours;
    }
    platform_take_result result = platform_take_result::taken;
    if (!rename_through(handle, tombstone)) {
        DWORD error = GetLastError();
        result = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? platform_take_result::name_in_use
                                                                             : platform_take_result::failed;
    }
    DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return result;
}

platform_chain_result platform_prepare_folders(const char16_t* path, char16_t* at, std::size_t capacity) {
    // Climbs to the first folder that exists, then makes the ones below it.
    static char16_t folder[path_capacity];
    text_copy(folder, path_capacity, path);
    std::size_t length = text_length(folder);
    std::size_t cuts[path_capacity / 2];
    std::size_t levels = 0;
    for (;;) {
        DWORD attributes = GetFileAttributesW(as_wide(folder));
        if (attributes != INVALID_FILE_ATTRIBUTES) break;
        std::size_t cut = text_last_separator(folder, length);
        if (cut == text_not_found || cut < 3) break;  // a drive's root, or nothing above
        cuts[levels++] = length;
        folder[cut] = 0;
        length = cut;
    }
    for (std::size_t level = levels; level > 0; --level) {
        folder[length] = u'\\';
        length = cuts[level - 1];
        folder[length] = 0;
        if (!CreateDirectoryW(as_wide(folder), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            DWORD error = GetLastError();
            if (capacity > 0 && text_length(folder) < capacity) text_copy(at, capacity, folder);
            SetLastError(error);
            return platform_chain_result::failed;
        }
    }
    DWORD attributes = GetFileAttributesW(as_wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
        if (capacity > 0 && text_length(path) < capacity) text_copy(at, capacity, path);
        SetLastError(error);
        return platform_chain_result::failed;
    }
    return platform_chain_result::ready;
}

namespace {

platform_move_result move_result_of(bool renamed) {
    if (renamed) return platform_move_result::moved;
    // Wine and some file systems say access denied for a directory in the way.
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED) {
        return platform_move_result::exists;
    }
    return platform_move_result::failed;
}

}  // namespace

platform_move_result platform_move_held_directory(platform_directory_hold* hold, const char16_t* from,
                                                  const char16_t* to) {
    if (hold->renames) {
        // Moved through the handle that made it, which then gives way to
        // an ordinary hold that others' holds can join: first one that
        // shares delete access (to open beside this handle), then the
        // ordinary one, so that the directory is held all the while.
        platform_move_result result = move_result_of(rename_through(hold->handle, to));
        if (result != platform_move_result::moved) return result;
        HANDLE bridge = CreateFileW(as_wide(to), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    directory_flags, nullptr);
        CloseHandle(hold->handle);
        hold->handle = open_for_hold(to);
        hold->renames = false;
        if (bridge != INVALID_HANDLE_VALUE) CloseHandle(bridge);
        return result;
    }
    // A held directory cannot be renamed, not even by its holder: the hold
    // gives way for the rename and comes back at once. The directory is this
    // run's own private one, which no other start takes while it is young.
    CloseHandle(hold->handle);
    HANDLE handle = open_for_delete(from);
    platform_move_result result = platform_move_result::failed;
    if (handle != INVALID_HANDLE_VALUE) {
        result = move_result_of(rename_through(handle, to));
        DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
    }
    DWORD error = GetLastError();
    hold->handle = open_for_hold(result == platform_move_result::moved ? to : from);
    SetLastError(error);
    return result;
}

platform_entry platform_entry_below(const platform_directory_hold*, const char16_t* path, std::size_t,
                                    std::uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(as_wide(path), GetFileExInfoStandard, &data)) return platform_entry::none;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return platform_entry::other;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return platform_entry::directory;
    *size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return platform_entry::file;
}

std::size_t platform_read_file_start(const platform_directory_hold*, const char16_t* path, std::size_t, void* out,
                                     std::size_t capacity) {
    HANDLE file = CreateFileW(as_wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return platform_read_failed;
    BY_HANDLE_FILE_INFORMATION information;
    std::size_t count = platform_read_failed;
    if (GetFileInformationByHandle(file, &information) &&
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        // In pieces of at most 1 GiB, then one byte more to tell a longer file.
        count = 0;
        auto* bytes = static_cast<char*>(out);
        DWORD got = 0;
        do {
            std::size_t left = capacity - count;
            DWORD want = static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000);
            if (want == 0 || !ReadFile(file, bytes + count, want, &got, nullptr)) break;
            count += got;
        } while (got != 0 && count < capacity);
        char more;
        if (count == capacity && ReadFile(file, &more, 1, &got, nullptr) && got == 1) count = capacity + 1;
    }
    CloseHandle(file);
    return count;
}

platform_listing* platform_open_listing(const char16_t* directory) {
    static char16_t pattern[path_capacity];
    text_copy(pattern, path_capacity, directory);
    text_append(pattern, path_capacity, u"\\*");
    auto* listing = static_cast<platform_listing*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(platform_listing)));
    if (listing == nullptr) return nullptr;
    listing->search = FindFirstFileW(as_wide(pattern), &listing->entry);
    if (listing->search == INVALID_HANDLE_VALUE) {
        HeapFree(GetProcessHeap(), 0, listing);
        return nullptr;
    }
    listing->pending = true;
    return listing;
}

bool platform_next_name(platform_listing* listing, char16_t* out, std::size_t capacity) {
    for (;;) {
        if (!listing->pending && !FindNextFileW(listing->search, &listing->entry)) return false;
        listing->pending = false;
        const wchar_t* name = listing->entry.cFileName;
        if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
        std::size_t length = wcslen(name);
        if (length + 1 > capacity) continue;
        for (std::size_t i = 0; i <= length; ++i) out[i] = static_cast<char16_t>(name[i]);
        return true;
    }
}

void platform_close_listing(platform_listing* listing) {
    if (listing == nullptr) return;
    FindClose(listing->search);
    HeapFree(GetProcessHeap(), 0, listing);
}
