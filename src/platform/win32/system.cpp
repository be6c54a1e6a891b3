// windows.h before the shell headers, which need its definitions.
#include "platform/win32/windows_text.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/module_imports.h"
#include "platform/win32/unseen_output.h"

namespace {

// The directory added to the library search, where the module's own
// libraries may be too. Global, like the next, because the seam's calls that
// set and read them (the search, the load, an error code's text) share no
// handle.
wchar_t g_added_directory[4096];

// What the last failed load lacked, for the text of its error code.
char g_missing_import[512];

void write_handle(DWORD which, const char* bytes, std::size_t count) {
    if (platform_output_goes_nowhere()) {
        win32_keep_unseen_output(bytes, count);
        return;
    }
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    // A console shows bytes in its own code page: the launcher's UTF-8 text
    // (a path, say) goes to it as UTF-16 instead. Messages are short.
    DWORD mode = 0;
    if (count < 8192 && GetConsoleMode(handle, &mode)) {
        static wchar_t wide[8192];
        int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), wide, 8192);
        DWORD written = 0;
        if (units > 0 && WriteConsoleW(handle, wide, static_cast<DWORD>(units), &written, nullptr)) return;
    }
    while (count > 0) {
        DWORD written = 0;
        DWORD chunk = count > 0x10000000u ? 0x10000000u : static_cast<DWORD>(count);
        if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) return;
        bytes += written;
        count -= written;
    }
}

}  // namespace

void platform_write_stdout(const char* bytes, std::size_t count) { write_handle(STD_OUTPUT_HANDLE, bytes, count); }

void platform_write_stderr(const char* bytes, std::size_t count) { write_handle(STD_ERROR_HANDLE, bytes, count); }

std::uint32_t platform_last_error() { return GetLastError(); }

bool platform_error_has_number(std::uint32_t) { return true; }

std::size_t platform_error_text(std::uint32_t code, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), out, as_dword(capacity), nullptr);
    std::size_t total = length;
    while (total > 0 && (out[total - 1] == '\r' || out[total - 1] == '\n')) --total;
    // The loader's text for a missing dependency names none; say which.
    if (code == ERROR_MOD_NOT_FOUND && g_missing_import[0] != 0 && total + 1 < capacity) {
        int added = std::snprintf(out + total, capacity - total, "%s%s", total > 0 ? " " : "", g_missing_import);
        if (added > 0) total += std::min(static_cast<std::size_t>(added), capacity - total - 1);
    }
    return total;
}

std::size_t platform_env_read(const char16_t* name, char16_t* value, std::size_t capacity) {
    return GetEnvironmentVariableW(as_wide(name), as_wide(value), as_dword(capacity));
}

void platform_env_write(const char16_t* name, const char16_t* value) {
    SetEnvironmentVariableW(as_wide(name), value == nullptr ? nullptr : as_wide(value));
}

bool platform_folder_path(platform_folder folder, char16_t* out, std::size_t capacity) {
    // The shell writes up to MAX_PATH units.
    if (capacity < MAX_PATH) return false;
    // shell32 (and the user32 it brings) is loaded by the first lookup, not
    // imported: a template without shell folders never pays for it. A known
    // DLL, so always the system's own copy.
    static decltype(&SHGetFolderPathW) folder_path = nullptr;
    if (folder_path == nullptr) {
        HMODULE shell = LoadLibraryW(L"shell32.dll");
        if (shell == nullptr) return false;
        folder_path = system_function<decltype(&SHGetFolderPathW)>(shell, "SHGetFolderPathW");
        if (folder_path == nullptr) return false;
    }
    int csidl = folder == platform_folder::profile ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA;
    return folder_path(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, as_wide(out)) == S_OK;
}

std::size_t platform_temp_directory(char16_t* out, std::size_t capacity) {
    DWORD length = GetTempPathW(as_dword(capacity), as_wide(out));
    return length < capacity ? length : 0;
}

std::uint64_t platform_performance_counter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<std::uint64_t>(counter.QuadPart);
}

std::uint64_t platform_system_time() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void platform_sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

void platform_drop_current_directory_from_library_search() { SetDllDirectoryW(L""); }

void platform_add_library_directory(const char16_t* directory) {
    // Looked up at run time: systems without it still start, and loading
    // then fails with the system's own error.
    using add_dll_directory_function = DLL_DIRECTORY_COOKIE(WINAPI*)(PCWSTR);
    auto add = system_function<add_dll_directory_function>(GetModuleHandleA("Kernel32.dll"), "AddDllDirectory");
    if (add != nullptr) add(as_wide(directory));
    std::size_t length = std::wcslen(as_wide(directory));
    if (length < sizeof g_added_directory / sizeof g_added_directory[0]) {
        std::wmemcpy(g_added_directory, as_wide(directory), length + 1);
    }
}

void* platform_load_module(const char16_t* path) {
    g_missing_import[0] = 0;
    HMODULE module = LoadLibraryExW(
        as_wide(path), nullptr,
        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
    if (module == nullptr) {
        DWORD code = GetLastError();
        if (code == ERROR_MOD_NOT_FOUND) {
            win32_describe_missing_import(path, as_utf16(g_added_directory), g_missing_import, sizeof g_missing_import);
        }
        SetLastError(code);
    }
    return module;
}

void* platform_module_symbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
