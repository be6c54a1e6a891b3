// A failure message for a user who started the launcher by double-click: a
// GUI process has no console, so what went to the streams reached nobody.
// user32 is loaded only here, at the moment of the failure, so that a run
// that goes well never loads it for this.
#include "platform/platform.h"
#include "platform/win32/windows_text.h"

namespace {

constexpr wchar_t no_box_variable[] = L"MORVEL_ONEFILE_NO_MESSAGE_BOX";

// A message of the launcher is at most a few paths long.
constexpr std::size_t text_units = 16384;
wchar_t g_text[text_units];
wchar_t g_caption[4097];
volatile LONG g_shown = 0;

bool reaches_something(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    DWORD type = GetFileType(handle);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

bool box_turned_off() {
    wchar_t value[2];
    return GetEnvironmentVariableW(no_box_variable, value, 2) != 0;
}

// The executable's own file name, as Windows titles its error boxes.
const wchar_t* caption() {
    DWORD length = GetModuleFileNameW(nullptr, g_caption, sizeof g_caption / sizeof g_caption[0]);
    if (length == 0 || length >= sizeof g_caption / sizeof g_caption[0]) return L"Error";
    const wchar_t* leaf = g_caption;
    for (const wchar_t* unit = g_caption; *unit != 0; ++unit) {
        if (*unit == L'\\') leaf = unit + 1;
    }
    return leaf;
}

}  // namespace

bool platform_output_goes_nowhere() {
    DWORD saved = GetLastError();
    bool nowhere = !reaches_something(STD_OUTPUT_HANDLE) && !reaches_something(STD_ERROR_HANDLE);
    SetLastError(saved);
    return nowhere;
}

void platform_show_failure(const char* utf8, std::size_t count) {
    if (!platform_output_goes_nowhere() || box_turned_off()) return;
    if (InterlockedExchange(&g_shown, 1) != 0) return;
    while (count > 0 && (utf8[count - 1] == '\n' || utf8[count - 1] == '\r')) --count;
    int units = count == 0 ? 0
                           : MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(count < text_units ? count : text_units - 1),
                                                 g_text, static_cast<int>(text_units - 1));
    if (units <= 0) return;
    g_text[units] = 0;

    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return;
    using message_box_function = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto message_box =
        reinterpret_cast<message_box_function>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
    if (message_box != nullptr) message_box(nullptr, g_text, caption(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
