// Runs a harness's LLVMFuzzerTestOneInput over saved inputs, without
// libFuzzer, so that the corpus and past findings also run in builds with
// other compilers (mingw under Wine among them).
//
// Usage: <harness>_regression PATH...   (files, or directories whose regular
// files are all run, in name order). Fails when no input was found.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Sanitizer reports end in abort() too, so that the input gets named.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define MORVEL_REGRESSION_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_REGRESSION_SANITIZED 1
#endif
#ifdef MORVEL_REGRESSION_SANITIZED
extern "C" const char* __asan_default_options() { return "abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
#endif

namespace {

namespace fs = std::filesystem;

// Which input was running when a check aborted.
char g_current[4096];

extern "C" void name_the_input(int) {
    std::fputs("regression: failed on ", stderr);
    std::fputs(g_current, stderr);
    std::fputs("\n", stderr);
    std::signal(SIGABRT, SIG_DFL);
}

std::vector<fs::path> inputs_of(const fs::path& path) {
    std::vector<fs::path> found;
    std::error_code error;
    if (fs::is_directory(path, error)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
    } else if (fs::is_regular_file(path, error)) {
        found.push_back(path);
    } else {
        std::fprintf(stderr, "regression: no such file or directory: %s\n", path.string().c_str());
        std::exit(2);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGABRT, name_the_input);
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& path : inputs_of(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // An exact heap copy, so that a read past the input's end is caught.
            std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
            std::snprintf(g_current, sizeof g_current, "%s", path.string().c_str());
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    std::printf("%s: %zu inputs passed\n", argc > 0 ? argv[0] : "regression", runs);
    return runs == 0 ? 1 : 0;
}
