// A failure message for a user who started the launcher by double-click: a
// GUI process has no console, so what went to the streams reached nobody.
// It is kept as it is written and shown at the end, once the launcher has
// nothing left to do (its clean-up done), so that the box never holds up
// work. user32 is loaded only here, at that moment, so that a run that goes
// well never loads it for this.
#include "platform/platform.h"
#include "platform/win32/progress_window.h"
#include "platform/win32/unseen_output.h"
#include "platform/win32/windows_text.h"

namespace {

constexpr wchar_t no_box_variable[] = L"MORVEL_ONEFILE_NO_MESSAGE_BOX";

// A message of the launcher is at most a few paths long. What is kept, and
// whether it was shown, is global: any thread's write keeps it, and the last
// report shows it, through seam calls that carry no context.
constexpr std::size_t kept_capacity = 16384;
char g_kept[kept_capacity];
volatile LONG g_kept_length = 0;

// The box's text and caption, in static storage: too large for the stack of
// whichever thread fails.
wchar_t g_text[kept_capacity];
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

void win32_keep_unseen_output(const char* bytes, std::size_t count) {
    // Reports come from one thread at a time; the length is claimed first so
    // that two could not write over each other even so.
    while (count > 0) {
        LONG used = g_kept_length;
        if (static_cast<std::size_t>(used) >= kept_capacity - 1) return;
        std::size_t room = kept_capacity - 1 - static_cast<std::size_t>(used);
        std::size_t take = count < room ? count : room;
        if (InterlockedCompareExchange(&g_kept_length, used + static_cast<LONG>(take), used) != used) continue;
        for (std::size_t i = 0; i < take; ++i) g_kept[used + static_cast<LONG>(i)] = bytes[i];
        return;
    }
}

std::size_t win32_unseen_output(char* out, std::size_t capacity) {
    std::size_t length = static_cast<std::size_t>(g_kept_length);
    if (length > capacity) length = capacity;
    for (std::size_t i = 0; i < length; ++i) out[i] = g_kept[i];
    return length;
}

bool platform_output_goes_nowhere() {
    DWORD saved = GetLastError();
    bool nowhere = !reaches_something(STD_OUTPUT_HANDLE) && !reaches_something(STD_ERROR_HANDLE);
    SetLastError(saved);
    return nowhere;
}

void platform_show_unseen_output() {
    std::size_t count = static_cast<std::size_t>(g_kept_length);
    // A console program's user reads its failures where it was started.
    if (count == 0 || box_turned_off() || win32_is_console_program() || InterlockedExchange(&g_shown, 1) != 0) return;
    while (count > 0 && (g_kept[count - 1] == '\n' || g_kept[count - 1] == '\r')) --count;
    int units = count == 0 ? 0
                           : MultiByteToWideChar(CP_UTF8, 0, g_kept, static_cast<int>(count), g_text,
                                                 static_cast<int>(kept_capacity - 1));
    if (units <= 0) return;
    g_text[units] = 0;

    win32_take_down_progress();
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return;
    using message_box_function = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto message_box = reinterpret_cast<message_box_function>(
        reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
    if (message_box != nullptr) message_box(nullptr, g_text, caption(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
