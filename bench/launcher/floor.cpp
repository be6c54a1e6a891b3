// The floor under a launcher run: a program that starts a copy of itself and
// waits for it, and nothing else. Its whole run is what the system (or Wine)
// charges for two process starts and exits; the launcher's own work is what
// a launcher run costs above it.
//
//   floor          starts "floor child", waits, exits with its status
//   floor child    returns 0 at once; with BENCH_PROBE set it first writes
//                  run_code_ns=<wall clock, ns since 1970> there, as the
//                  module's probe does at run_code's entry
//
// Linked like the launcher (GUI subsystem and static on Windows), but with
// no other import than the C runtime and the system's base library.

#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    if (argc > 1 && std::wcscmp(argv[1], L"child") == 0) {
        const wchar_t* probe = _wgetenv(L"BENCH_PROBE");
        if (probe != nullptr) {
            std::int64_t ticks = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
            std::FILE* out = _wfopen(probe, L"w");
            if (out == nullptr) return 93;
            std::fprintf(out, "run_code_ns=%lld\n", static_cast<long long>((ticks - 116444736000000000LL) * 100));
            std::fclose(out);
        }
        return 0;
    }
    wchar_t self[32768];
    if (GetModuleFileNameW(nullptr, self, 32768) == 0) return 90;
    wchar_t line[] = L"floor child";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(self, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) return 91;
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}

#else
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
        const char* probe = std::getenv("BENCH_PROBE");
        if (probe != nullptr) {
            std::FILE* out = std::fopen(probe, "w");
            if (out == nullptr) return 93;
            std::fprintf(out, "run_code_ns=%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fclose(out);
        }
        return 0;
    }
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 90;
    self[length] = 0;
    char child_arg[] = "child";
    char* child_argv[] = {self, child_arg, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, child_argv, environ) != 0) return 91;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
#endif
