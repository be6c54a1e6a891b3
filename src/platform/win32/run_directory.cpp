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

platform_directory_result platform_create_private_directory(const char16_t* path) {
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, win32_private_security(), FALSE};
    if (CreateDirectoryW(as_wide(path), attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr)) {
        return platform_directory_result::created;
    }
    return GetLastError() == ERROR_ALREADY_EXISTS ? platform_directory_result::already_exists
                                                  : platform_directory_result::failed;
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
    // Only a directory, or a link of any kind, is taken: a file of that name
    // is none of the launcher's.
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        CloseHandle(handle);
        SetLastError(ERROR_DIRECTORY);
        return platform_take_result::failed;
    }
    platform_take_result result = rename_through(handle, tombstone) ? platform_take_result::taken
                                                                    : platform_take_result::failed;
    DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return result;
}

bool platform_folder_chain_is_private(const char16_t*, char16_t*, std::size_t) { return true; }

platform_move_result platform_move_held_directory(platform_directory_hold* hold, const char16_t* from,
                                                  const char16_t* to) {
    // A held directory cannot be renamed, not even by its holder: the hold
    // gives way for the rename and comes back at once. The directory is this
    // run's own private one, which no other start takes while it is young.
    CloseHandle(hold->handle);
    HANDLE handle = open_for_delete(from);
    platform_move_result result = platform_move_result::failed;
    if (handle != INVALID_HANDLE_VALUE) {
        if (rename_through(handle, to)) {
            result = platform_move_result::moved;
        } else if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS ||
                   GetLastError() == ERROR_ACCESS_DENIED) {
            // Wine and some file systems say access denied for a directory
            // in the way.
            result = platform_move_result::exists;
        }
        DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
    }
    DWORD error = GetLastError();
    hold->handle = open_for_hold(result == platform_move_result::moved ? to : from);
    SetLastError(error);
    return result;
}

bool platform_file_size(const char16_t* path, std::uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(as_wide(path), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    *size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return true;
}

std::size_t platform_read_file_start(const char16_t* path, void* out, std::size_t capacity) {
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
