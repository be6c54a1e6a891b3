#include "platform/platform.h"
#include "platform/win32/windows_text.h"

namespace {

// Global because the console handler and the session window's procedure are
// called by the system with the event alone; the seam's lock calls, which
// the handler makes, name no lock for the same reason.
SRWLOCK g_slot_lock = SRWLOCK_INIT;
bool (*g_handler)(int) = nullptr;

BOOL WINAPI console_handler(DWORD event) { return g_handler(static_cast<int>(event)) ? TRUE : FALSE; }

// user32 is looked up when the session window is made, not imported: an
// import would make every start, the child's too, pay user32's set-up (costly
// under Wine) before the launcher's own code runs. Global: the window
// procedure, called by the system, uses them.
struct user32_functions {
    decltype(&RegisterClassW) register_class;
    decltype(&CreateWindowExW) create_window;
    decltype(&DefWindowProcW) default_procedure;
    decltype(&GetMessageW) get_message;
    decltype(&DispatchMessageW) dispatch_message;
    decltype(&EnumDesktopWindows) enumerate_desktop_windows;
};
user32_functions g_user32 = {};

template <typename function>
bool look_up(HMODULE module, const char* name, function* out) {
    *out = system_function<function>(module, name);
    return *out != nullptr;
}

bool load_user32() {
    // A known DLL: always the system's own copy, whatever the search path.
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    return user32 != nullptr && look_up(user32, "RegisterClassW", &g_user32.register_class) &&
           look_up(user32, "CreateWindowExW", &g_user32.create_window) &&
           look_up(user32, "DefWindowProcW", &g_user32.default_procedure) &&
           look_up(user32, "GetMessageW", &g_user32.get_message) &&
           look_up(user32, "DispatchMessageW", &g_user32.dispatch_message) &&
           look_up(user32, "EnumDesktopWindows", &g_user32.enumerate_desktop_windows);
}

BOOL CALLBACK note_window(HWND, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Windows always has the desktop a window joins. Wine starts its desktop
// process (explorer.exe /desktop) for the first window of a desktop, a
// message-only one too, and that process inherits this one's standard error
// at the Unix level (Wine hands its own diagnostics down that way) and keeps
// it until the desktop closes: a pipe on the launcher's output would outlive
// the launcher. A desktop that already shows windows has its process; one
// without any has no session for the window to hear the end of, so none is
// made there.
bool window_would_start_a_desktop() {
    if (!under_wine()) return false;
    bool found = false;
    g_user32.enumerate_desktop_windows(nullptr, note_window, reinterpret_cast<LPARAM>(&found));
    return !found;
}

// A process that has loaded user32 gets no log-off or shut-down console
// event; the session's end reaches it only as window messages. So the parent
// keeps a hidden top-level window, pumped on a thread of its own, and turns
// WM_ENDSESSION into the same handler call before the session ends. (A
// message-only window would hear nothing: the session's end is sent to
// top-level windows alone.)
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION: return TRUE;
        case WM_ENDSESSION:
            // The session ends the process next; here, as after a console
            // event that the handler did not take, it ends at once.
            if (wparam && !g_handler((lparam & ENDSESSION_LOGOFF) ? platform_event_logoff : platform_event_shutdown)) {
                ExitProcess(0);
            }
            return 0;
        default: return g_user32.default_procedure(window, message, wparam, lparam);
    }
}

DWORD WINAPI session_window_thread(LPVOID) {
    if (!load_user32() || window_would_start_a_desktop()) return 1;
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"MorvelOnefileSession";
    if (g_user32.register_class(&window_class) == 0) return 1;
    HWND window = g_user32.create_window(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                         nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return 1;
    MSG message;
    while (g_user32.get_message(&message, nullptr, 0, 0) > 0) g_user32.dispatch_message(&message);
    return 0;
}

// Global: the two seam calls that may start the window share no handle.
bool g_window_started = false;

// Never waited for: the parent goes on at once, and until the window is up
// (or without one) only console events clean up.
void start_session_window() {
    if (g_window_started) return;
    g_window_started = true;
    // user32 may load on this thread: more stack than the window alone needs.
    HANDLE thread = CreateThread(nullptr, 256 * 1024, session_window_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
    if (thread != nullptr) CloseHandle(thread);
}

}  // namespace

void platform_slot_lock() { AcquireSRWLockExclusive(&g_slot_lock); }

void platform_slot_unlock() { ReleaseSRWLockExclusive(&g_slot_lock); }

bool platform_register_event_handler(bool (*handler)(int event)) {
    g_handler = handler;
    if (!SetConsoleCtrlHandler(console_handler, TRUE)) return false;
    // Once user32 is in (the shell's folder lookup brings it), no console
    // event tells of the session's end, so on Windows, where user32's set-up
    // is paid already and the window starts nothing, it is made now and
    // covers the unpack too. Otherwise it waits until the child runs.
    if (GetModuleHandleW(L"user32.dll") != nullptr && !under_wine()) start_session_window();
    return true;
}

void platform_watch_session_end() { start_session_window(); }
