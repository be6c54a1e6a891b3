// morvel-pack: the command-line face of the packer library. This file holds
// the help texts and hands each command to its file (command_*.cpp).
#include "commands.h"
#include "pack.h"
#include "platform.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#ifndef MORVEL_PACK_VERSION
// Fallback for a build that defines no MORVEL_PACK_VERSION; the --version command then prints
// 0.0.0.
#define MORVEL_PACK_VERSION "0.0.0"
#endif

namespace pack = morvel::pack;

namespace {

// Every command in one list, exe first (the one most users need); each
// command's own text follows, and `COMMAND --help` shows that one.
constexpr const char* overview_text = R"(Usage: morvel-pack COMMAND [OPTIONS] ARGUMENTS

Commands:
  exe      pack an application directory (or a blob) into a finished launcher
  pack     pack an application directory into a payload blob
  list     show what a blob or launcher holds (--json for scripts)
  verify   check a blob or launcher through, printing only what is wrong
  extract  write the files of a blob or launcher into a directory
  where    show where a launcher unpacks on this machine

'morvel-pack COMMAND --help' shows a command's options and an example;
'morvel-pack --help' all of them; 'morvel-pack --version' the version.
Options also take the --option=value form; -- ends the options.

Exit status: 0 success, 1 failure (refused input, damaged blob, I/O error),
2 usage error.
)";

struct command_help {
    const char* command;
    const char* text;
};

constexpr command_help command_helps[] = {
    {"exe", R"(morvel-pack exe --module REL --output EXE [OPTIONS] APP_DIR
morvel-pack exe --blob BLOB --output EXE [OPTIONS]
  Packs APP_DIR as pack does (or takes a made BLOB) and writes the finished
  launcher EXE: a copy of the stub with the payload and the values below in a
  section of its own and, for Windows, the version resource, manifest and
  icons made from the same values.
    --module, -m REL   the application module, relative to APP_DIR
    --output, -o EXE   the executable to write; replaced only on success
    --blob BLOB        carry this blob instead of packing APP_DIR
    --target T         windows (an x64 GUI exe) or linux (x86-64); default:
                       what the module is (a PE DLL: windows, an ELF shared
                       object: linux)
    --stub FILE        the launcher stub (default: the one installed beside
                       morvel-pack for the target)
    --company TEXT, --product TEXT, --version A.B.C.D
                       the identity, shown by {COMPANY}, {PRODUCT}, {VERSION}
                       and the version resource (defaults Orsa_Solutions_LLC,
                       Orsa_Solutions, 1.1.33.0; each default used is named
                       on standard error, even with --quiet)
    --template T       the unpack directory (default
                       {CACHE_DIR}\Lumen\.run{PID}); '/' is stored as '\'
    --cached           keep the unpack for later starts (default template
                       {CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}-{PAYLOAD_ID};
                       no {PID}, {RANDOM}, {TIME} or {TIME_US})
    --console          Windows: a console program (for command-line tools):
                       cmd.exe waits for it, it uses the console's streams,
                       failures are printed, never boxed
    --no-progress      show nothing while a slow first start unpacks
    --splash IMAGE     Windows: a PNG or BMP picture shown from the start
                       until the application's first window shows
    --icon ICO, --description TEXT, --copyright TEXT,
    --internal-name TEXT, --original-filename TEXT
                       Windows resources
    --strict           make every warning an error
    --no-template-check  build a template in unchecked (for tests of the
                       launcher's own messages)
    --level, --threads, --frame-size, --compare-one-frame, --quiet (-q),
    --no-module-check, --depfile   as for pack
  Example:
    morvel-pack exe -m bin/app.dll -o dist/App.exe --company "Example Ltd" \
        --product App --version 2.1.0.7 build/app
)"},
    {"pack", R"(morvel-pack pack --module REL --output BLOB [OPTIONS] APP_DIR
  Packs the files under APP_DIR into the payload blob BLOB. REL is the
  application module (the DLL or shared object exporting run_code) relative
  to APP_DIR, with '/' or '\' between directories; it becomes the first
  record. The module and the libraries it pulls in are checked; an import
  that neither APP_DIR nor the system provides is a warning.
    --module, -m REL   the application module, required
    --output, -o BLOB  the blob to write, required; replaced only on success
    --level N          zstd level 1..22 (default 19; long-distance matching
                       from level 16 on)
    --threads N        compression threads (default: one per processor); the
                       blob is the same whatever N is
    --frame-size SIZE  cut the archive into independent frames of SIZE
                       decoded bytes (suffix K, M or G; at least 1M), which
                       the launcher decodes side by side; none: one frame;
                       auto (the default): frames of 32M where they cost at
                       most 7 % more than one frame, else one frame
                       (compresses both ways side by side to see)
    --compare-one-frame  with --frame-size, also count the archive as one
                       frame and print the blob's size against that
    --quiet, -q        no progress display
    --strict           make every warning an error
    --no-module-check  pack a module the launcher cannot run (for tests of
                       the launcher's own messages)
    --depfile FILE     also write a make-style list of the inputs
  Example:
    morvel-pack pack -m bin/app.dll -o build/app.zpk dist/app
)"},
    {"list", R"(morvel-pack list [--json] BLOB|EXE
  Verifies the blob, or the payload of the launcher EXE, and lists its files
  with their sizes; a launcher's values, template and payload id come first.
    --json             one JSON object instead (keys in docs/morvel-pack.md)
  Example:
    morvel-pack list dist/App.exe
)"},
    {"verify", R"(morvel-pack verify [--json] BLOB|EXE
  The checks of list, and for a launcher its section bounds, its payload id
  and, for Windows, its PE checksum and that the version resource says what
  the payload section says; prints only the summary and what is wrong.
  Example:
    morvel-pack verify dist/App.exe
)"},
    {"extract", R"(morvel-pack extract BLOB|EXE DIR
  Writes the files of the payload into DIR (made when missing, else empty)
  as the launcher unpacks them: a payload with an unsafe name is refused
  whole, nothing is written outside DIR and no link is followed.
  Example:
    morvel-pack extract dist/App.exe /tmp/app-files
)"},
    {"where", R"(morvel-pack where EXE
  Prints where the launcher EXE unpacks when started on this machine now,
  per-run parts ({PID}, {RANDOM}, {TIME}, {TIME_US}) shown as their names.
  Example:
    morvel-pack where dist/App.exe
)"},
};

}  // namespace

namespace morvel::pack::command {

void print_help(std::string_view command) {
    for (const command_help& help : command_helps) {
        if (help.command == command) {
            std::fputs(help.text, stdout);
            return;
        }
    }
    std::fputs(overview_text, stdout);
    for (const command_help& help : command_helps) std::printf("\n%s", help.text);
}

}  // namespace morvel::pack::command

int main(int argc, char** raw_argv) {
    using namespace morvel::pack::command;
    // Everything below takes the arguments as UTF-8.
    std::vector<std::string> arguments = pack::platform::utf8_arguments(argc, raw_argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    char** argv = pointers.data();
    try {
        if (argc < 2) {
            std::fprintf(stderr, "morvel-pack: a command is needed\n\n%s", overview_text);
            return exit_usage;
        }
        std::string_view command = argv[1];
        if (command == "--help" || command == "-h") {
            print_help("");
            return exit_ok;
        }
        if (command == "--version") {
            if (argc > 2) usage_error("--version takes nothing after it, but '" + std::string(argv[2]) + "' follows");
            std::printf("morvel-pack %s (zstd %s%s)\n", MORVEL_PACK_VERSION, pack::zstd_version().c_str(),
                        pack::zstd_has_threads() ? "" : ", without threads");
            return exit_ok;
        }
        argument_list args(argc, argv, 2);
        if (command == "pack") return run_pack(args);
        if (command == "exe") return run_exe(args, argv[0]);
        if (command == "list" || command == "verify") return run_list(args, command);
        if (command == "extract") return run_extract(args);
        if (command == "where") return run_where(args);
        usage_error("unknown command '" + std::string(command) + "'");
    } catch (const usage_failure& error) {
        std::fprintf(stderr, "morvel-pack: %s\nTry 'morvel-pack --help'.\n", error.message.c_str());
        return exit_usage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
}
