// The application module the whole-process tests pack: it reports what it
// sees, one "key=value" line each, and does what its options say.
//   --exit N       return N (any 32-bit value)
//   --crash        fault on purpose
//   --wait-for F   wait until the file F exists, then go on
//   --sleep-ms N   sleep N milliseconds
//   --touch F      create the file F (to say "running")
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "probe_lib.h"
#include "utf16_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

void print(const std::string& key, const std::string& value) {
    std::string line = key + "=" + value + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string environment(const char* name) {
#ifdef _WIN32
    static wchar_t value[32768];
    std::wstring wide(name, name + std::strlen(name));
    DWORD length = GetEnvironmentVariableW(wide.c_str(), value, 32768);
    return length == 0 || length >= 32768 ? "(unset)" : utf8(value);
#else
    const char* value = std::getenv(name);
    return value == nullptr ? "(unset)" : value;
#endif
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

}  // namespace

RUN_CODE_EXPORT int run_code(int argc, unit** argv, const unit* module_path) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone, as elsewhere
#endif
    print("argc", std::to_string(argc));
    for (int i = 0; i < argc; ++i) print("arg" + std::to_string(i), utf8(argv[i]));
    print("module", utf8(module_path));
    for (const char* name : {"MORVEL_ONEFILE_DIRECTORY", "MORVEL_ORIGINAL_ARGV0", "MORVEL_ONEFILE_PARENT",
                             "MORVEL_ONEFILE_RANDOM", "MORVEL_ONEFILE_TIME_US", "MORVEL_ONEFILE_START"}) {
        print(name, environment(name));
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
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        } else if (option == "--wait-for") {
            while (!std::filesystem::exists(as_path(value))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (option == "--touch") {
            std::FILE* marker = std::fopen(as_path(value).string().c_str(), "w");
            if (marker != nullptr) std::fclose(marker);
        } else if (option == "--sleep-ms") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
        }
    }
    print("done", std::to_string(status));
    return static_cast<int>(status);
}

// A module without the entry point, for the launcher's refusal.
extern "C" int probe_not_the_entry() { return 0; }
