// The demo application module. The launcher calls run_code with the child's
// arguments and this module's own path in the unpack directory; what it
// returns becomes the exit status of the whole run.
//
// It prints what an application sees: its arguments, its own path, the
// variables the launcher publishes, a data file shipped beside it, and the
// answer of a library it imports. "--exit N" makes it return N.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "greeting.h"
#include "utf16_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// UTF-8 bytes, written as they are: a GUI process's wide printf would stop
// at the first non-ASCII character.
void print_line(const std::string& line) {
    std::string with_end = line + "\n";
    std::fwrite(with_end.data(), 1, with_end.size(), stdout);
    std::fflush(stdout);
}

std::string read_data_file(const std::string& module_path) {
    std::string path = module_path.substr(0, module_path.find_last_of("\\/") + 1) + "data/message.txt";
#ifdef _WIN32
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length);
    FILE* file = _wfopen(wide.c_str(), L"rb");
#else
    FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (file == nullptr) return "(missing)";
    char buffer[512];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

RUN_CODE_EXPORT int run_code(int argc, unit** argv, const unit* module_path) {
    print_line("Hello from the packaged application.");
    int status = 0;
    for (int i = 0; i < argc; ++i) {
        print_line("argv[" + std::to_string(i) + "] = " + utf8(argv[i]));
        if (utf8(argv[i]) == "--exit" && i + 1 < argc)
            status = static_cast<int>(std::strtol(utf8(argv[i + 1]).c_str(), nullptr, 10));
    }
    std::string module = utf8(module_path);
    print_line("module path: " + module);
    print_line("MORVEL_ONEFILE_DIRECTORY = " + environment_text("MORVEL_ONEFILE_DIRECTORY"));
    print_line("MORVEL_ORIGINAL_ARGV0 = " + environment_text("MORVEL_ORIGINAL_ARGV0"));
    print_line("data file: " + read_data_file(module));
    print_line("library: " + std::string(greeting_answer()));
    print_line("returning " + std::to_string(status));
    return status;
}
