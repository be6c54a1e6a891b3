// The application module the whole-process tests pack: it reports what it
// sees, one "key=value" line each, and does what its options say.
//   --exit N       return N (any 32-bit value)
//   --crash        fault on purpose
//   --wait-for F   wait until the file F exists, then go on
//   --sleep-ms N   sleep N milliseconds
//   --touch F      create the file F holding this process's id (to say "running")
//   --prefix P     put P before every key printed
//   --start-launcher  start the launcher again (argv[0] --prefix inner_ --exit 9)
//                  and print its status as inner_status
//   --start-launcher-background T W  start the launcher again (argv[0] --prefix
//                  inner_ --touch T --wait-for W) and go on without waiting
// Windows only:
//   --progress-window  print whether the launcher's start-up window shows
//   --await-progress-window  the same, once it shows or 5 s have passed (a
//                  splash is drawn while the application starts)
//   --own-window   show a window of its own, then print whether the
//                  launcher's start-up window still shows a moment later
// POSIX only:
//   --symlink N T  make a link N beside the module, leading to T
//   --readonly-dir N  make a directory N beside the module, with a file in
//                  it, then take the write permission away from it
//   --report-private  print the modes of the module's directory and file,
//                  and whether SIGHUP is ignored
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "probe_lib.h"
#include "utf16_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::string g_prefix;

void print(const std::string& key, const std::string& value) {
    std::string line = g_prefix + key + "=" + value + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::filesystem::path as_path(const std::string& text) {
#ifdef _WIN32
    int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return std::filesystem::path(wide);
#else
    return std::filesystem::path(text);
#endif
}

std::uint32_t process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint32_t>(getpid());
#endif
}

void touch(const std::string& path) {
    std::filesystem::path target = as_path(path);
    std::filesystem::path partial = target;
    partial += ".partial";
    {
        std::FILE* file = std::fopen(partial.string().c_str(), "wb");
        if (file == nullptr) return;
        std::string id = std::to_string(process_id());
        std::fwrite(id.data(), 1, id.size(), file);
        std::fclose(file);
    }
    std::filesystem::rename(partial, target);
}

// Starts the launcher again, as an application might start another copy of
// itself, with the given arguments after --prefix inner_; returns its exit
// status, or 0 at once when not waiting.
std::uint32_t start_launcher(const unit* launcher, const std::vector<std::string>& rest, bool wait) {
#ifdef _WIN32
    std::wstring line = L"\"" + std::wstring(launcher) + L"\" --prefix inner_";
    for (const std::string& argument : rest) line += L" \"" + as_path(argument).wstring() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created = {};
    if (!CreateProcessW(launcher, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &created)) {
        return 1000;
    }
    DWORD status = 0;
    if (wait) {
        WaitForSingleObject(created.hProcess, INFINITE);
        GetExitCodeProcess(created.hProcess, &status);
    }
    CloseHandle(created.hProcess);
    CloseHandle(created.hThread);
    return status;
#else
    std::vector<std::string> words = {utf8(launcher), "--prefix", "inner_"};
    words.insert(words.end(), rest.begin(), rest.end());
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, words[0].c_str(), nullptr, nullptr, arguments.data(), environ) != 0) return 1000;
    if (!wait) return 0;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1001;
#endif
}

#ifdef _WIN32
// user32 only for the options that need it: importing it would make every
// other test's start pay for it.
struct window_functions {
    HWND(WINAPI* find_window)(LPCWSTR, LPCWSTR);
    BOOL(WINAPI* is_visible)(HWND);
    HWND(WINAPI* create_window)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
    BOOL(WINAPI* peek_message)(LPMSG, HWND, UINT, UINT, UINT);
    LRESULT(WINAPI* dispatch_message)(const MSG*);
    BOOL(WINAPI* destroy_window)(HWND);
};

template <typename function>
void look_up(HMODULE module, const char* name, function* out) {
    *out = reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

window_functions user32() {
    HMODULE module = LoadLibraryW(L"user32.dll");
    window_functions f = {};
    look_up(module, "FindWindowW", &f.find_window);
    look_up(module, "IsWindowVisible", &f.is_visible);
    look_up(module, "CreateWindowExW", &f.create_window);
    look_up(module, "PeekMessageW", &f.peek_message);
    look_up(module, "DispatchMessageW", &f.dispatch_message);
    look_up(module, "DestroyWindow", &f.destroy_window);
    return f;
}

bool progress_window_shows(const window_functions& f) {
    HWND window = f.find_window(L"MorvelOnefileProgress", nullptr);
    return window != nullptr && f.is_visible(window);
}

// The launcher's window goes once the application's first window shows: it
// looks ten times a second.
bool progress_window_outlives_own_window() {
    window_functions f = user32();
    HWND own = f.create_window(0, L"STATIC", L"probe window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    bool shows = true;
    for (int i = 0; i < 200 && (shows = progress_window_shows(f)); ++i) {
        MSG message;
        while (f.peek_message(&message, nullptr, 0, 0, PM_REMOVE)) f.dispatch_message(&message);
        Sleep(10);
    }
    if (own != nullptr) f.destroy_window(own);
    return shows;
}
#else
std::string octal_mode(const std::filesystem::path& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return "none";
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(status.st_mode & 07777));
    return text;
}
#endif

}  // namespace

RUN_CODE_EXPORT int run_code(int argc, unit** argv, const unit* module_path) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone, as elsewhere
#endif
    for (int i = 1; i + 1 < argc; ++i) {
        if (utf8(argv[i]) == "--prefix") g_prefix = utf8(argv[i + 1]);
    }
    print("argc", std::to_string(argc));
    for (int i = 0; i < argc; ++i) print("arg" + std::to_string(i), utf8(argv[i]));
    print("module", utf8(module_path));
    for (const char* name :
         {"MORVEL_ONEFILE_DIRECTORY", "MORVEL_ORIGINAL_ARGV0", "MORVEL_ONEFILE_PARENT", "MORVEL_ONEFILE_RANDOM",
          "MORVEL_ONEFILE_TIME_US", "MORVEL_ONEFILE_START", "MORVEL_ONEFILE_UNPACK_DIRECTORY"}) {
        print(name, environment_text(name));
    }
    print("library", probe_lib_origin());
    std::uint32_t status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string option = utf8(argv[i]);
        std::string value = i + 1 < argc ? utf8(argv[i + 1]) : "";
        if (option == "--exit") {
            status = static_cast<std::uint32_t>(std::strtoull(value.c_str(), nullptr, 0));
        } else if (option == "--crash") {
            std::fflush(stdout);
#ifdef _WIN32
            // The process ends with the exception's code, as a crash does,
            // without waiting for a debugger or a dialog.
            SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
            SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
#endif
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        } else if (option == "--wait-for") {
            while (!std::filesystem::exists(as_path(value))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (option == "--touch") {
            touch(value);
        } else if (option == "--start-launcher") {
            print("inner_status", std::to_string(start_launcher(argv[0], {"--exit", "9"}, true)));
        } else if (option == "--start-launcher-background" && i + 2 < argc) {
            start_launcher(argv[0], {"--touch", value, "--wait-for", utf8(argv[i + 2])}, false);
#ifndef _WIN32
        } else if (option == "--symlink" && i + 2 < argc) {
            std::filesystem::path beside = as_path(utf8(module_path)).parent_path();
            print("symlink", symlink(utf8(argv[i + 2]).c_str(), (beside / value).c_str()) == 0 ? "made" : "failed");
        } else if (option == "--readonly-dir") {
            std::filesystem::path directory = as_path(utf8(module_path)).parent_path() / value;
            std::filesystem::create_directory(directory);
            std::FILE* file = std::fopen((directory / "kept").c_str(), "wb");
            if (file != nullptr) std::fclose(file);
            chmod(directory.c_str(), 0555);
        } else if (option == "--report-private") {
            std::filesystem::path module = as_path(utf8(module_path));
            print("directory_mode", octal_mode(module.parent_path()));
            print("module_mode", octal_mode(module));
            struct sigaction action;
            sigaction(SIGHUP, nullptr, &action);
            print("sighup_ignored", action.sa_handler == SIG_IGN ? "1" : "0");
#endif
#ifdef _WIN32
        } else if (option == "--progress-window") {
            print("progress_window", progress_window_shows(user32()) ? "1" : "0");
        } else if (option == "--await-progress-window") {
            window_functions f = user32();
            bool shows = false;
            for (int i = 0; i < 500 && !(shows = progress_window_shows(f)); ++i) Sleep(10);
            print("progress_window", shows ? "1" : "0");
        } else if (option == "--own-window") {
            print("progress_window_after_own", progress_window_outlives_own_window() ? "1" : "0");
#endif
        } else if (option == "--sleep-ms") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(value.c_str(), nullptr, 10)));
        }
    }
    print("done", std::to_string(status));
    return static_cast<int>(status);
}

// A module without the entry point, for the launcher's refusal.
extern "C" int probe_not_the_entry() { return 0; }
