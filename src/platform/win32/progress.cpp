// The start-up window: a user who double-clicked a slow first start sees that
// it is starting (and does not start a second copy). It lives on a thread of
// its own with its own message loop, so the unpack never waits for it, and it
// loads user32, gdi32 and comctl32 only once it is due: a start that is quick
// never pays their set-up.
// windows.h before commctrl.h, which needs its definitions.
#include "platform/win32/windows_text.h"

#include <commctrl.h>
#include <wincodec.h>

#include "platform/platform.h"
#include "platform/win32/progress_window.h"

namespace {

constexpr wchar_t window_class_name[] = L"MorvelOnefileProgress";
// The bar moves and the application's window is looked for ten times a second:
// often enough to be seen, rarely enough to take nothing from the unpack.
constexpr DWORD tick_ms = 100;
constexpr int bar_steps = 1000;
constexpr int client_width = 380;
constexpr int client_height = 84;
constexpr int margin = 16;
constexpr int icon_size = 32;

enum : LONG { stage_unpacking, stage_unpacked, stage_child_running, stage_ending };

struct window_functions {
    decltype(&RegisterClassExW) register_class;
    decltype(&CreateWindowExW) create_window;
    decltype(&DefWindowProcW) default_procedure;
    decltype(&DestroyWindow) destroy_window;
    decltype(&PeekMessageW) peek_message;
    decltype(&TranslateMessage) translate_message;
    decltype(&DispatchMessageW) dispatch_message;
    decltype(&MsgWaitForMultipleObjects) wait_for_objects_or_messages;
    decltype(&SendMessageW) send_message;
    decltype(&ShowWindow) show_window;
    decltype(&EnumWindows) enumerate_windows;
    decltype(&EnumDesktopWindows) enumerate_desktop_windows;
    decltype(&GetWindowThreadProcessId) window_process;
    decltype(&IsWindowVisible) is_visible;
    decltype(&LoadImageW) load_image;
    decltype(&LoadCursorW) load_cursor;
    decltype(&GetSystemMetrics) system_metrics;
    decltype(&SystemParametersInfoW) system_parameters;
    decltype(&AdjustWindowRectEx) adjust_window_rect;
    decltype(&AllowSetForegroundWindow) allow_set_foreground;
    decltype(&CreateFontIndirectW) create_font;
    decltype(&InitCommonControlsEx) init_common_controls;
    // For the splash picture.
    decltype(&BeginPaint) begin_paint;
    decltype(&EndPaint) end_paint;
    decltype(&GetSysColor) system_color;
    decltype(&CreateDIBSection) create_dib_section;
    decltype(&CreateCompatibleDC) create_compatible_dc;
    decltype(&SelectObject) select_object;
    decltype(&BitBlt) bit_blt;
    decltype(&DeleteDC) delete_dc;
    decltype(&CoInitializeEx) initialize_com;
    decltype(&CoCreateInstance) create_instance;
};
// Global: the window procedure and the window enumerations' callbacks,
// called by the system, use them.
window_functions g_window = {};
bool g_loaded = false;

template <typename function>
bool look_up(HMODULE module, const char* name, function* out) {
    *out = module == nullptr ? nullptr : system_function<function>(module, name);
    return *out != nullptr;
}

// Known DLLs, so always the system's own copies. comctl32 comes in the
// version the executable's manifest asks for (6, with the moving bar).
bool load_window_functions() {
    if (g_loaded) return true;
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    HMODULE gdi32 = LoadLibraryW(L"gdi32.dll");
    HMODULE comctl32 = LoadLibraryW(L"comctl32.dll");
    window_functions& f = g_window;
    g_loaded = look_up(user32, "RegisterClassExW", &f.register_class) &&
               look_up(user32, "CreateWindowExW", &f.create_window) &&
               look_up(user32, "DefWindowProcW", &f.default_procedure) &&
               look_up(user32, "DestroyWindow", &f.destroy_window) &&
               look_up(user32, "PeekMessageW", &f.peek_message) &&
               look_up(user32, "TranslateMessage", &f.translate_message) &&
               look_up(user32, "DispatchMessageW", &f.dispatch_message) &&
               look_up(user32, "MsgWaitForMultipleObjects", &f.wait_for_objects_or_messages) &&
               look_up(user32, "SendMessageW", &f.send_message) && look_up(user32, "ShowWindow", &f.show_window) &&
               look_up(user32, "EnumWindows", &f.enumerate_windows) &&
               look_up(user32, "EnumDesktopWindows", &f.enumerate_desktop_windows) &&
               look_up(user32, "GetWindowThreadProcessId", &f.window_process) &&
               look_up(user32, "IsWindowVisible", &f.is_visible) && look_up(user32, "LoadImageW", &f.load_image) &&
               look_up(user32, "LoadCursorW", &f.load_cursor) &&
               look_up(user32, "GetSystemMetrics", &f.system_metrics) &&
               look_up(user32, "SystemParametersInfoW", &f.system_parameters) &&
               look_up(user32, "AdjustWindowRectEx", &f.adjust_window_rect) &&
               look_up(user32, "AllowSetForegroundWindow", &f.allow_set_foreground) &&
               look_up(gdi32, "CreateFontIndirectW", &f.create_font) &&
               look_up(comctl32, "InitCommonControlsEx", &f.init_common_controls) &&
               look_up(user32, "BeginPaint", &f.begin_paint) && look_up(user32, "EndPaint", &f.end_paint) &&
               look_up(user32, "GetSysColor", &f.system_color) &&
               look_up(gdi32, "CreateDIBSection", &f.create_dib_section) &&
               look_up(gdi32, "CreateCompatibleDC", &f.create_compatible_dc) &&
               look_up(gdi32, "SelectObject", &f.select_object) && look_up(gdi32, "BitBlt", &f.bit_blt) &&
               look_up(gdi32, "DeleteDC", &f.delete_dc);
    return g_loaded;
}

// The imaging component (ole32, windowscodecs) only for a splash.
bool load_com_functions() {
    HMODULE ole32 = LoadLibraryW(L"ole32.dll");
    return look_up(ole32, "CoInitializeEx", &g_window.initialize_com) &&
           look_up(ole32, "CoCreateInstance", &g_window.create_instance);
}

}  // namespace

struct platform_progress_object {
    platform_progress_setup setup;
    wchar_t title[512];
    wchar_t caption[600];
    HANDLE thread;
    // Told of every change of stage; auto-reset, so that each wakes once.
    HANDLE changed;
    volatile LONG stage;
    volatile LONG shown;
    // The thread's own handle on the child, and when the child started.
    HANDLE child;
    DWORD child_id;
    ULONGLONG child_started;
    HWND window;
    HWND bar;
};

namespace {

// The window showing, for win32_take_down_progress: a failure box takes it
// down from a report that is given no handle.
platform_progress g_current = nullptr;

void copy_text(wchar_t* out, std::size_t capacity, std::size_t* used, const wchar_t* text) {
    for (; *text != 0 && *used + 1 < capacity; ++text) out[(*used)++] = *text;
    out[*used] = 0;
}

void set_stage(platform_progress progress, LONG stage) {
    InterlockedExchange(&progress->stage, stage);
    SetEvent(progress->changed);
}

struct window_search {
    DWORD process_id;
    bool found;
};

BOOL CALLBACK note_application_window(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<window_search*>(context);
    DWORD owner = 0;
    g_window.window_process(window, &owner);
    if (owner != search->process_id || !g_window.is_visible(window)) return TRUE;
    search->found = true;
    return FALSE;
}

bool application_shows_a_window(DWORD process_id) {
    window_search search = {process_id, false};
    g_window.enumerate_windows(note_application_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

BOOL CALLBACK note_any_window(HWND, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

// As for the session window (events.cpp): under Wine the first window of a
// desktop starts the desktop's process, which takes over this process's
// standard streams for as long as it runs; a pipe on them would never close.
bool window_would_start_a_desktop() {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) return false;
    bool found = false;
    g_window.enumerate_desktop_windows(nullptr, note_any_window, reinterpret_cast<LPARAM>(&found));
    return !found;
}

// The splash picture, decoded once; drawn by the window's procedure, which
// the system calls with no context of ours (so global).
HBITMAP g_splash = nullptr;
int g_splash_width = 0;
int g_splash_height = 0;
constexpr UINT splash_largest_side = 4096;

// The imaging component's class and interface, and the pixel format the
// picture is turned into (premultiplied BGRA), as wincodec.h names them.
constexpr GUID imaging_factory_class = {0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
constexpr GUID imaging_factory_interface = {
    0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
constexpr GUID premultiplied_bgra = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};

template <typename object>
void release(object* held) {
    if (held != nullptr) held->Release();
}

// Decodes the RCDATA 1 resource (PNG or BMP, whatever the imaging component
// reads) into a bitmap, transparent parts laid over the window's face colour.
bool decode_splash() {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));  // RT_RCDATA
    HGLOBAL loaded = found == nullptr ? nullptr : LoadResource(nullptr, found);
    auto* bytes = static_cast<BYTE*>(loaded == nullptr ? nullptr : LockResource(loaded));
    if (bytes == nullptr || !load_com_functions()) return false;
    g_window.initialize_com(nullptr, COINIT_APARTMENTTHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    UINT width = 0;
    UINT height = 0;
    void* pixels = nullptr;
    bool decoded = SUCCEEDED(g_window.create_instance(imaging_factory_class, nullptr, CLSCTX_INPROC_SERVER,
                                                      imaging_factory_interface, reinterpret_cast<void**>(&factory))) &&
                   SUCCEEDED(factory->CreateStream(&stream)) &&
                   SUCCEEDED(stream->InitializeFromMemory(bytes, SizeofResource(nullptr, found))) &&
                   SUCCEEDED(
                       factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
                   SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
                   SUCCEEDED(converter->Initialize(frame, premultiplied_bgra, WICBitmapDitherTypeNone, nullptr, 0.0,
                                                   WICBitmapPaletteTypeCustom)) &&
                   SUCCEEDED(converter->GetSize(&width, &height)) && width > 0 && height > 0 &&
                   width <= splash_largest_side && height <= splash_largest_side;
    if (decoded) {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = static_cast<LONG>(width);
        info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down, as the decoder gives it
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        g_splash = g_window.create_dib_section(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
        decoded = g_splash != nullptr &&
                  SUCCEEDED(converter->CopyPixels(nullptr, width * 4, width * 4 * height, static_cast<BYTE*>(pixels)));
    }
    if (decoded) {
        COLORREF face = g_window.system_color(COLOR_BTNFACE);
        const unsigned under[3] = {GetBValue(face), GetGValue(face), GetRValue(face)};
        auto* pixel = static_cast<BYTE*>(pixels);
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i, pixel += 4) {
            unsigned clear = 255u - pixel[3];
            for (int c = 0; c < 3; ++c) pixel[c] = static_cast<BYTE>(pixel[c] + (under[c] * clear + 127) / 255);
            pixel[3] = 255;
        }
        g_splash_width = static_cast<int>(width);
        g_splash_height = static_cast<int>(height);
    }
    release(converter);
    release(frame);
    release(decoder);
    release(stream);
    release(factory);
    return decoded;
}

void paint_splash(HWND window) {
    PAINTSTRUCT paint;
    HDC target = g_window.begin_paint(window, &paint);
    HDC source = g_window.create_compatible_dc(target);
    HGDIOBJ kept = g_window.select_object(source, g_splash);
    g_window.bit_blt(target, 0, 0, g_splash_width, g_splash_height, source, 0, 0, SRCCOPY);
    g_window.select_object(source, kept);
    g_window.delete_dc(source);
    g_window.end_paint(window, &paint);
}

LRESULT CALLBACK progress_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Closing it hides it only: the start goes on either way.
    if (message == WM_CLOSE) {
        g_window.show_window(window, SW_HIDE);
        return 0;
    }
    if (message == WM_PAINT && g_splash != nullptr) {
        paint_splash(window);
        return 0;
    }
    return g_window.default_procedure(window, message, wparam, lparam);
}

HWND make_child_control(platform_progress progress, const wchar_t* control_class, const wchar_t* text, DWORD style,
                        int x, int y, int width, int height) {
    return g_window.create_window(0, control_class, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height,
                                  progress->window, nullptr, GetModuleHandleW(nullptr), nullptr);
}

bool show_window(platform_progress progress) {
    if (!load_window_functions() || window_would_start_a_desktop()) return false;
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    g_window.init_common_controls(&controls);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The packer gives every executable its icon group 1.
    auto icon = [&](int metric) {
        int size = g_window.system_metrics(metric);
        return static_cast<HICON>(g_window.load_image(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    };
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = progress_window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = icon(SM_CXICON);
    window_class.hIconSm = icon(SM_CXSMICON);
    window_class.hCursor = g_window.load_cursor(nullptr, MAKEINTRESOURCEW(32514));  // IDC_APPSTARTING
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = window_class_name;
    if (g_window.register_class(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    if (progress->setup.splash && decode_splash()) {
        int x = (g_window.system_metrics(SM_CXSCREEN) - g_splash_width) / 2;
        int y = (g_window.system_metrics(SM_CYSCREEN) - g_splash_height) / 2;
        progress->window = g_window.create_window(WS_EX_APPWINDOW, window_class_name, progress->title, WS_POPUP, x, y,
                                                  g_splash_width, g_splash_height, nullptr, nullptr, instance, nullptr);
        if (progress->window == nullptr) return false;
        g_window.show_window(progress->window, SW_SHOWNORMAL);
        InterlockedExchange(&progress->shown, 1);
        return true;
    }

    constexpr DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    RECT frame = {0, 0, client_width, client_height};
    g_window.adjust_window_rect(&frame, style, FALSE, 0);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    int x = (g_window.system_metrics(SM_CXSCREEN) - width) / 2;
    int y = (g_window.system_metrics(SM_CYSCREEN) - height) / 2;
    progress->window = g_window.create_window(0, window_class_name, progress->title, style, x, y, width, height,
                                              nullptr, nullptr, instance, nullptr);
    if (progress->window == nullptr) return false;

    int text_x = margin + icon_size + margin;
    int text_width = client_width - text_x - margin;
    HWND picture = make_child_control(progress, L"STATIC", nullptr, SS_ICON, margin, margin, icon_size, icon_size);
    if (picture != nullptr && window_class.hIcon != nullptr) {
        g_window.send_message(picture, STM_SETICON, reinterpret_cast<WPARAM>(icon(SM_CXICON)), 0);
    }
    HWND text = make_child_control(progress, L"STATIC", progress->caption, SS_LEFT | SS_NOPREFIX, text_x, margin,
                                   text_width, 20);
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    if (text != nullptr && g_window.system_parameters(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        HFONT font = g_window.create_font(&metrics.lfMessageFont);
        if (font != nullptr) g_window.send_message(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    bool measured = progress->setup.total != 0;
    progress->bar = make_child_control(progress, PROGRESS_CLASSW, nullptr, measured ? 0 : PBS_MARQUEE, text_x,
                                       margin + 28, text_width, 18);
    if (progress->bar != nullptr) {
        if (measured)
            g_window.send_message(progress->bar, PBM_SETRANGE32, 0, bar_steps);
        else
            g_window.send_message(progress->bar, PBM_SETMARQUEE, TRUE, 30);
    }
    g_window.show_window(progress->window, SW_SHOWNORMAL);
    InterlockedExchange(&progress->shown, 1);
    return true;
}

void move_bar(platform_progress progress) {
    std::uint64_t total = progress->setup.total;
    if (progress->bar == nullptr || total == 0) return;
    std::uint64_t written = progress->setup.written->load(std::memory_order_relaxed);
    if (progress->stage >= stage_unpacked || written > total) written = total;
    auto position = static_cast<WPARAM>(written * bar_steps / total);
    g_window.send_message(progress->bar, PBM_SETPOS, position, 0);
}

// True once the window has done its part.
bool window_done(platform_progress progress) {
    LONG stage = progress->stage;
    if (stage == stage_ending) return true;
    if (stage != stage_child_running) return false;
    if (progress->child == nullptr || WaitForSingleObject(progress->child, 0) != WAIT_TIMEOUT) return true;
    if (GetTickCount64() - progress->child_started >= progress->setup.bound_ms) return true;
    return application_shows_a_window(progress->child_id);
}

DWORD WINAPI progress_thread(LPVOID context) {
    auto* progress = static_cast<platform_progress>(context);
    // A start that unpacks within the delay shows nothing, and loads nothing.
    // A splash shows at once, whatever the start does meanwhile.
    if (progress->setup.splash) {
        if (progress->stage == stage_ending || !show_window(progress)) return 0;
    } else {
        if (WaitForSingleObject(progress->changed, progress->setup.delay_ms) != WAIT_TIMEOUT) return 0;
        if (progress->stage != stage_unpacking || !show_window(progress)) return 0;
    }
    while (!window_done(progress)) {
        g_window.wait_for_objects_or_messages(1, &progress->changed, FALSE, tick_ms, QS_ALLINPUT);
        MSG message;
        while (g_window.peek_message(&message, nullptr, 0, 0, PM_REMOVE)) {
            g_window.translate_message(&message);
            g_window.dispatch_message(&message);
        }
        move_bar(progress);
    }
    g_window.destroy_window(progress->window);
    progress->window = nullptr;
    return 0;
}

}  // namespace

platform_progress platform_begin_progress(const platform_progress_setup* setup) {
    auto* progress = static_cast<platform_progress>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(platform_progress_object)));
    if (progress == nullptr) return nullptr;
    progress->setup = *setup;
    // The title is the product, the line below it says what is going on.
    std::size_t used = 0;
    copy_text(progress->title, sizeof progress->title / sizeof progress->title[0], &used, as_wide(setup->product));
    used = 0;
    std::size_t capacity = sizeof progress->caption / sizeof progress->caption[0];
    copy_text(progress->caption, capacity, &used, L"Starting ");
    copy_text(progress->caption, capacity, &used, progress->title);
    copy_text(progress->caption, capacity, &used, L"\u2026");
    progress->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // user32 loads on this thread, and a splash is decoded there: a stack
    // reserved (not committed) as large as a main thread's.
    progress->thread = progress->changed == nullptr ? nullptr
                                                    : CreateThread(nullptr, 1024 * 1024, progress_thread, progress,
                                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (progress->thread == nullptr) {
        if (progress->changed != nullptr) CloseHandle(progress->changed);
        HeapFree(GetProcessHeap(), 0, progress);
        return nullptr;
    }
    g_current = progress;
    return progress;
}

void platform_progress_unpacked(platform_progress progress) {
    if (progress != nullptr) set_stage(progress, stage_unpacked);
}

void platform_progress_child_started(platform_progress progress, platform_process child) {
    if (progress == nullptr || child == nullptr) return;
    HANDLE own = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(child), GetCurrentProcess(), &own, SYNCHRONIZE, FALSE,
                        0)) {
        progress->child = own;
        progress->child_id = GetProcessId(static_cast<HANDLE>(child));
    }
    progress->child_started = GetTickCount64();
    // A window of this process holds the foreground; the application's
    // first window may take it over.
    if (progress->shown && progress->child_id != 0) g_window.allow_set_foreground(progress->child_id);
    set_stage(progress, stage_child_running);
}

void platform_end_progress(platform_progress progress) {
    if (progress == nullptr) return;
    if (g_current == progress) g_current = nullptr;
    set_stage(progress, stage_ending);
    WaitForSingleObject(progress->thread, INFINITE);
    CloseHandle(progress->thread);
    CloseHandle(progress->changed);
    if (progress->child != nullptr) CloseHandle(progress->child);
    HeapFree(GetProcessHeap(), 0, progress);
}

void win32_take_down_progress() {
    platform_progress progress = g_current;
    if (progress == nullptr) return;
    set_stage(progress, stage_ending);
    // A failure ends the process next; its box should not sit beside a window
    // that says the application is starting.
    WaitForSingleObject(progress->thread, 2000);
}
