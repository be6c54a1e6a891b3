// Checks an application module at pack time, so that a module the launcher
// cannot load and call is refused on the build machine instead of failing on
// the user's. Modules are untrusted input: every read is bounds-checked and a
// damaged header gives a refusal, never a crash.
#pragma once

#include "pack.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::pack {

// What the headers of a module say that the launcher relies on.
struct module_info {
    target_system target = target_system::windows_x64;  // PE: windows, ELF: linux
    // Libraries the loader must find: the PE import directory, ELF DT_NEEDED,
    // in file order.
    std::vector<std::string> imports;
    // ELF DT_RUNPATH (or DT_RPATH) entries, unexpanded; empty for PE.
    std::vector<std::string> run_paths;
};

// Why a module is refused; the text completes "module 'NAME' ...".
class module_refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a module from its bytes: a PE DLL for x86-64 exporting run_code, or
// an ELF shared object for x86-64 with run_code in its dynamic symbols.
// With a target, a module of the other kind is refused too. Throws
// module_refusal; never reads outside `bytes`.
module_info read_module(std::string_view bytes, std::optional<target_system> target = std::nullopt);

// The same for a file. Throws pack_error (module_invalid, or io when it cannot
// be read) naming the module as `shown`.
module_info check_module(const std::filesystem::path& path, std::optional<target_system> target,
                         const std::string& shown);

// The library lists below decide what counts as "on every system".
bool is_known_system_library(target_system target, std::string_view name);

struct missing_import {
    std::string name;       // as the importing file spells it
    std::string needed_by;  // display path of the importer, relative to APP_DIR
    std::string hint;       // e.g. "did you mean 'Foo.dll'?", or why a copy present is not found
    // The importer, the file that needs it, and so on up to the module
    // (display paths): "'a.dll', needed by 'b.dll', needed by 'app.dll'".
    std::vector<std::string> chain;
    // Empty when the library is missing; otherwise it is there but cannot be
    // loaded, and this says why (completing "'NAME' ..."), and `name` is its
    // display path.
    std::string problem;
};

// "'a.dll', needed by 'b.dll', needed by 'app.dll'".
std::string describe_chain(const missing_import& missing);

// The one-line warning the command prints for it (without "morvel-pack: warning: ").
std::string describe_missing(const missing_import& missing, target_system target);

// A file that is a PE or ELF image: its kind; nullopt for anything else.
std::optional<target_system> image_kind(std::string_view bytes);

// Reads a library a module pulls in: as read_module, but no run_code is
// needed, and an image of the other system is refused.
module_info read_library(std::string_view bytes, target_system target);

// Imports of the module, and of the libraries of the application directory
// that it pulls in, that the loader will not find: neither where it looks in
// the unpacked directory (Windows: beside the module and at the top; Linux:
// the importer's run path's $ORIGIN directories) nor a known system library
// (on Linux also any library in the build machine's standard library
// directories). `files` is the plan, module first.
std::vector<missing_import> missing_imports(const std::vector<planned_file>& files, const module_info& module);

// The spelling, relative to root with '/' between components, of the one
// existing file that `relative` names when letter case is ignored; nullopt
// when there is none (or when `relative` itself exists).
std::optional<std::string> case_only_match(const std::filesystem::path& root, std::string_view relative);

}  // namespace morvel::pack
