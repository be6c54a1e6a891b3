// What the benchmark learns inside a launcher run, loaded by bench_module
// only when BENCH_PROBE names a file. It writes one line of key=value fields
// there:
//
//   run_code_ns      wall-clock time of run_code's entry (ns since 1970)
//   first_write_ns   the oldest modification time of the files unpacked
//   last_write_ns    the newest one: when the parent wrote its last bytes
//   files, bytes     what the unpack directory holds
//   tree             the directory's tree_hash, only with BENCH_PROBE_HASH=1
//
// The unpack directory is this library's own directory. File times come from
// the kernel's coarse clock, so they lag the wall clock by up to one tick; the
// runner says so where it uses them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tree.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define BENCH_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#include <sys/stat.h>
#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string own_directory() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_directory), &self);
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path().u8string();
}

bool modified_ns(const std::string& path, std::int64_t& ns) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(fs::u8path(path).c_str(), GetFileExInfoStandard, &data)) return false;
    std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
    ns = (ticks - 116444736000000000LL) * 100;
    return true;
}

std::FILE* open_output() {
    const wchar_t* name = _wgetenv(L"BENCH_PROBE");
    return name != nullptr ? _wfopen(name, L"w") : nullptr;
}
#else
std::string own_directory() {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&own_directory), &self) == 0 || self.dli_fname == nullptr) return {};
    return fs::path(self.dli_fname).parent_path().string();
}

bool modified_ns(const std::string& path, std::int64_t& ns) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return true;
}

std::FILE* open_output() {
    const char* name = std::getenv("BENCH_PROBE");
    return name != nullptr ? std::fopen(name, "w") : nullptr;
}
#endif

}  // namespace

BENCH_EXPORT int bench_probe(std::int64_t run_code_ns) {
    std::FILE* out = open_output();
    if (out == nullptr) return 93;
    try {
        const std::string root = own_directory();
        std::int64_t first = INT64_MAX, last = INT64_MIN;
        std::uint64_t files = 0, bytes = 0;
        for (const bench::tree_entry& e : bench::list_tree(root)) {
            if (e.is_directory) continue;
            std::int64_t ns = 0;
            if (!modified_ns(bench::join(root, e.path), ns)) throw std::runtime_error("cannot stat " + e.path);
            first = ns < first ? ns : first;
            last = ns > last ? ns : last;
            ++files;
            bytes += e.size;
        }
        const char* want_hash = std::getenv("BENCH_PROBE_HASH");
        std::string tree = want_hash != nullptr && want_hash[0] == '1' ? bench::tree_digest(root) : "-";
        std::fprintf(out, "run_code_ns=%lld first_write_ns=%lld last_write_ns=%lld files=%llu bytes=%llu tree=%s\n",
                     static_cast<long long>(run_code_ns), static_cast<long long>(first), static_cast<long long>(last),
                     static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes), tree.c_str());
    } catch (const std::exception& ex) {
        std::fprintf(out, "error=%s\n", ex.what());
        std::fclose(out);
        return 94;
    }
    std::fclose(out);
    return 0;
}
