// The application module of the benchmark payloads. run_code returns 0 at
// once, so that a launcher run costs what the launcher itself costs.
//
// With BENCH_PROBE set (to a file name) it first notes the time of its entry
// and hands it to bench_probe, a library beside it that writes what the runner
// wants to know about this run. The clock is read before anything else and
// the variable after that, so the probe sees the entry as early as it can
// happen; without the variable the module loads nothing.

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

using probe_function = int (*)(std::int64_t);

namespace {

// The wall clock, in nanoseconds since 1970: the runner compares it with its
// own time.time_ns() taken before the launcher was started. Wine serves it
// from CLOCK_REALTIME.
std::int64_t now_unix_ns() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    std::int64_t ticks = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
    std::int64_t entry = now_unix_ns();
    if (GetEnvironmentVariableW(L"BENCH_PROBE", nullptr, 0) == 0) return 0;
    HMODULE self = nullptr;
    wchar_t path[32768];
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&run_code), &self)) {
        return 90;
    }
    DWORD length = GetModuleFileNameW(self, path, 32768 - 32);
    while (length > 0 && path[length - 1] != L'\\') --length;
    const wchar_t probe_name[] = L"bench_probe.dll";
    for (DWORD i = 0; i < sizeof probe_name / sizeof probe_name[0]; ++i) path[length + i] = probe_name[i];
    HMODULE probe = LoadLibraryW(path);
    if (probe == nullptr) return 91;
    auto entry_point = reinterpret_cast<probe_function>(reinterpret_cast<void*>(GetProcAddress(probe, "bench_probe")));
    return entry_point != nullptr ? entry_point(entry) : 92;
}

#else
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

using probe_function = int (*)(std::int64_t);

extern "C" __attribute__((visibility("default"))) int run_code(int, char16_t**, const char16_t*) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t entry = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (std::getenv("BENCH_PROBE") == nullptr) return 0;
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&run_code), &self) == 0 || self.dli_fname == nullptr) return 90;
    std::string path = self.dli_fname;
    path.erase(path.rfind('/') + 1);
    void* probe = dlopen((path + "bench_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (probe == nullptr) return 91;
    auto entry_point = reinterpret_cast<probe_function>(dlsym(probe, "bench_probe"));
    return entry_point != nullptr ? entry_point(entry) : 92;
}
#endif
