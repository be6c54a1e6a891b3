// Plays the session's side for the launcher's session window (Windows only):
//   session_end window READY STOP  shows a window of its own, so that the
//                                  desktop runs and has a window, writes READY,
//                                  and waits until STOP exists
//   session_end log-off PID DIR    sends the end of the session, as log-off
//                                  does, to the session window of process PID,
//                                  then checks that DIR is gone; 0 when it is,
//                                  3 when no such window shows up, 4 when DIR
//                                  stays
#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

int show_window(const wchar_t* ready, const wchar_t* stop) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"MorvelSessionEndTest";
    if (RegisterClassW(&window_class) == 0) return 1;
    if (CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                        window_class.hInstance, nullptr) == nullptr) {
        return 1;
    }
    HANDLE file = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(file);
    for (int i = 0; i < 1200 && !exists(stop); ++i) Sleep(50);
    return 0;
}

struct search {
    DWORD process_id;
    HWND found;
};

BOOL CALLBACK match_session_window(HWND window, LPARAM context) {
    // The search's address, handed back by the enumeration as an integer.
    auto* wanted = reinterpret_cast<search*>(context);  // NOLINT(performance-no-int-to-ptr)
    wchar_t class_name[64] = {};
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != wanted->process_id || GetClassNameW(window, class_name, 64) == 0) return TRUE;
    if (std::wcscmp(class_name, L"MorvelOnefileSession") != 0) return TRUE;
    wanted->found = window;
    return FALSE;
}

int log_off(DWORD process_id, const wchar_t* directory) {
    search wanted = {process_id, nullptr};
    // The launcher makes its window once its child runs, on a thread of its own.
    for (int i = 0; i < 200 && wanted.found == nullptr; ++i) {
        EnumWindows(match_session_window, reinterpret_cast<LPARAM>(&wanted));
        if (wanted.found == nullptr) Sleep(50);
    }
    if (wanted.found == nullptr) return 3;
    if (SendMessageW(wanted.found, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == FALSE) return 5;
    // Handled before it returns: the session would end right after.
    SendMessageW(wanted.found, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    return exists(directory) ? 4 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wcscmp(argv[1], L"window") == 0) return show_window(argv[2], argv[3]);
    if (argc == 4 && std::wcscmp(argv[1], L"log-off") == 0) {
        return log_off(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)), argv[3]);
    }
    return 100;
}
