#include "platform/platform.h"
#include "platform/win32/windows_text.h"

namespace {

SRWLOCK g_slot_lock = SRWLOCK_INIT;
bool (*g_handler)(int) = nullptr;

BOOL WINAPI console_handler(DWORD event) { return g_handler(static_cast<int>(event)) ? TRUE : FALSE; }

// A process that has loaded user32 gets no log-off or shut-down console
// event; the session's end reaches it only as window messages. So the parent
// keeps a hidden top-level window, pumped on a thread of its own, and turns
// WM_ENDSESSION into the same handler call before the session ends.
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            // The session ends the process next; here, as after a console
            // event that the handler did not take, it ends at once.
            if (wparam && !g_handler((lparam & ENDSESSION_LOGOFF) ? platform_event_logoff : platform_event_shutdown)) {
                ExitProcess(0);
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

DWORD WINAPI session_window_thread(LPVOID) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"MorvelOnefileSession";
    if (RegisterClassW(&window_class) == 0) return 1;
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  window_class.hInstance, nullptr);
    if (window == nullptr) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

}  // namespace

void platform_slot_lock() { AcquireSRWLockExclusive(&g_slot_lock); }

void platform_slot_unlock() { ReleaseSRWLockExclusive(&g_slot_lock); }

bool platform_register_event_handler(bool (*handler)(int event)) {
    g_handler = handler;
    if (!SetConsoleCtrlHandler(console_handler, TRUE)) return false;
    // The window is made while the parent unpacks: waiting for it would add
    // its cost (user32's start-up, the desktop) to every start. Without it,
    // only console events clean up.
    HANDLE thread = CreateThread(nullptr, 64 * 1024, session_window_thread, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread != nullptr) CloseHandle(thread);
    return true;
}
