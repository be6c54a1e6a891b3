// morvel-pack exe: an application directory (or a blob) into a finished
// launcher.
#include "command_packing.h"
#include "commands.h"
#include "exe.h"
#include "internal.h"
#include "module_check.h"
#include "platform.h"
#include "progress_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace morvel::pack::command {

namespace {

// exe's command line: the options it shares with pack and APP_DIR, its own
// values, and the switches it sets in the options straight away.
struct exe_command_line {
    pack_command_line packing;
    std::optional<std::string> blob, stub, company, product, version, unpack_template, icon, splash;
    std::optional<pack::target_system> given_target;
    pack::exe_options options;
};

// False when --help was asked for and shown.
bool parse_exe_command_line(argument_list& args, exe_command_line& line_options) {
    pack::exe_options& options = line_options.options;
    return parse_pack_command_line(args, line_options.packing, "exe", [&](argument_list& more) {
        if (more.peek() == "--cached") {
            more.next();
            options.values.cached = true;
            return true;
        }
        if (more.peek() == "--no-template-check") {
            more.next();
            options.check_template = false;
            return true;
        }
        const std::pair<const char*, bool*> switches[] = {{"--console", &options.values.console},
                                                          {"--no-progress", &options.values.no_progress}};
        for (const auto& [name, target] : switches) {
            if (more.peek() == name) {
                more.next();
                *target = true;
                return true;
            }
        }
        if (auto value = more.value_of("--target")) {
            if (*value == "windows")
                line_options.given_target = pack::target_system::windows_x64;
            else if (*value == "linux")
                line_options.given_target = pack::target_system::linux_x64;
            else
                usage_error("--target is windows or linux, not '" + *value + "'");
            return true;
        }
        const std::pair<const char*, std::optional<std::string>*> texts[] = {
            {"--blob", &line_options.blob},       {"--stub", &line_options.stub},
            {"--company", &line_options.company}, {"--product", &line_options.product},
            {"--version", &line_options.version}, {"--template", &line_options.unpack_template},
            {"--icon", &line_options.icon},       {"--splash", &line_options.splash}};
        for (const auto& [name, target] : texts) {
            if (auto value = more.value_of(name)) {
                *target = *value;
                return true;
            }
        }
        const std::pair<const char*, std::string*> resources[] = {
            {"--description", &options.resources.description},
            {"--copyright", &options.resources.copyright},
            {"--internal-name", &options.resources.internal_name},
            {"--original-filename", &options.resources.original_filename}};
        for (const auto& [name, target] : resources) {
            if (auto value = more.value_of(name)) {
                *target = *value;
                return true;
            }
        }
        return false;
    });
}

void refuse_missing_arguments(const exe_command_line& line_options) {
    const std::optional<std::string>& blob = line_options.blob;
    const std::optional<std::string>& module = line_options.packing.module;
    const std::optional<std::string>& output = line_options.packing.output;
    const std::optional<std::string>& app_dir = line_options.packing.app_dir;
    if (blob && (app_dir || module)) usage_error("exe takes --blob or --module and APP_DIR, not both");
    if (!blob && !module) usage_error("exe needs --module REL (or --blob BLOB)");
    if (!blob && !app_dir) usage_error("exe needs the application directory APP_DIR");
    if (!output) usage_error("exe needs --output EXE");
    if (output->empty()) usage_error("--output needs a file name");
}

// What was not given keeps the default, and the user hears which, even
// with --quiet: a CI log must show that a build went out without its name.
void take_values_or_defaults(exe_command_line& line_options) {
    pack::exe_build_values& values = line_options.options.values;
    auto value_or_default = [&](const std::optional<std::string>& given, const char* option, std::string& value) {
        if (given) {
            value = *given;
        } else {
            std::fprintf(stderr, "morvel-pack: no %s given, using the default \"%s\"\n", option, value.c_str());
        }
    };
    value_or_default(line_options.company, "--company", values.company);
    value_or_default(line_options.product, "--product", values.product);
    value_or_default(line_options.version, "--version", values.version);
    if (line_options.unpack_template) {
        values.unpack_template = pack::normalized_template(*line_options.unpack_template);
    } else if (values.cached) {
        values.unpack_template = pack::default_cached_template;
    }
}

// The version strings the output's name gives when not given.
void name_resources_after(const std::filesystem::path& output_path, pack::windows_resources& resources) {
    if (resources.internal_name.empty()) resources.internal_name = pack::platform::name_for_display(output_path.stem());
    if (resources.original_filename.empty()) {
        resources.original_filename = pack::platform::name_for_display(output_path.filename());
    }
}

// The target a module's kind gives: Windows for a PE image, Linux for an
// ELF one; Windows when neither tells (the checks then say what is wrong).
pack::target_system module_target_of(const std::filesystem::path& module, const std::filesystem::path& blob) {
    std::string head;
    if (!module.empty()) {
        std::ifstream in(module, std::ios::binary);
        char bytes[4] = {};
        in.read(bytes, sizeof bytes);
        head.assign(bytes, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    } else if (!blob.empty()) {
        std::ifstream in(blob, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pack::inspect_blob(bytes, head, 4);
    }
    return pack::image_kind(head).value_or(pack::target_system::windows_x64);
}

// The stub shipped beside the packer: in the same directory (a build tree)
// or in ../share/morvel-onefile/stubs (an installation).
std::filesystem::path default_stub(pack::target_system target, const char* argv0) {
    std::filesystem::path self = pack::platform::own_executable_path(argv0);
    const char* name = target == pack::target_system::windows_x64 ? "morvel-stub-windows-x64.exe"
                                                                  : "morvel-stub-linux-x64";
    std::filesystem::path dir = self.parent_path();
    for (const std::filesystem::path& candidate :
         {dir / name, dir.parent_path() / "share" / "morvel-onefile" / "stubs" / name}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    usage_error(std::string("no --stub given and no ") + name + " installed beside morvel-pack");
}

// What follows from the command line for pack_executable: the target, the
// packing (with the module check for that target), the stub, what a given
// blob that does not read back says, the depfile. `found` must outlive the
// packing.
void fill_exe_options(exe_command_line& line_options, warnings& found, const char* argv0) {
    pack::exe_options& options = line_options.options;
    const std::optional<std::string>& blob = line_options.blob;
    const std::optional<std::string>& module = line_options.packing.module;
    const std::optional<std::string>& app_dir = line_options.packing.app_dir;
    // Without --target the module decides: a PE DLL runs in the Windows
    // launcher, an ELF shared object in the Linux one.
    options.target = line_options.given_target
                         ? *line_options.given_target
                         : module_target_of(app_dir ? path_of(*app_dir) / pack::detail::path_from_utf8(*module)
                                                    : std::filesystem::path(),
                                            blob ? path_of(*blob) : std::filesystem::path());
    apply_pack_options(line_options.packing, options.pack, found, options.target);
    options.stub = line_options.stub ? path_of(*line_options.stub) : default_stub(options.target, argv0);
    options.blob_fault = [&found, &blob = line_options.blob](const std::string& fault) {
        found.say(*blob + " does not read back, carried as it is: " + fault);
        found.fail_if_strict();
    };
    if (line_options.packing.depfile) options.depfile = path_of(*line_options.packing.depfile);
}

// The bytes of the file given for the icon or the splash (`what`), or a
// pack_error.
void read_resource_file(const std::string& file, const char* what, std::string& bytes) {
    std::ifstream in(path_of(file), std::ios::binary);
    if (!in)
        throw pack::pack_error(pack::pack_error_kind::io, file,
                               std::string("cannot read the ") + what + " '" + file + "'");
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Packs and writes the executable, with the progress line on a terminal.
int write_executable(exe_command_line& line_options, const std::filesystem::path& output_path) {
    pack::exe_options& options = line_options.options;
    const std::optional<std::string>& blob = line_options.blob;
    const std::optional<std::string>& module = line_options.packing.module;
    const std::optional<std::string>& output = line_options.packing.output;
    const std::optional<std::string>& app_dir = line_options.packing.app_dir;
    const bool quiet = line_options.packing.quiet;
    progress_line line;
    bool show = !quiet && pack::platform::stderr_is_terminal();
    if (show) {
        line.start();
        options.pack.progress = [&](const pack::pack_progress& progress) { line.update(progress, false); };
    }
    pack::platform::install_interrupt_cleanup();
    try {
        pack::parse_version(options.values.version);
        if (line_options.icon) read_resource_file(*line_options.icon, "icon", options.resources.icon);
        if (line_options.splash) {
            read_resource_file(*line_options.splash, "splash", options.resources.splash);
            options.values.splash = true;
        }
        pack::exe_summary summary = pack::pack_executable(
            app_dir ? path_of(*app_dir) : std::filesystem::path(), module ? *module : std::string(),
            blob ? path_of(*blob) : std::filesystem::path(), output_path, options);
        line.end();

        if (!quiet) {
            std::fprintf(stderr, "morvel-pack: wrote %s (%s, %" PRIu64 " files, %s)\n", output->c_str(),
                         pack::target_name(options.target), summary.pack.files, format_mib(summary.exe_bytes).c_str());
        }
        print_frames_cost(summary.pack, line_options.packing.frame_size, line_options.packing.quiet);
    } catch (const pack::pack_error& error) {
        line.end();
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
    return exit_ok;
}

}  // namespace

int run_exe(argument_list& args, const char* argv0) {
    exe_command_line line_options;
    if (!parse_exe_command_line(args, line_options)) return exit_ok;
    refuse_missing_arguments(line_options);
    take_values_or_defaults(line_options);
    std::filesystem::path output_path = path_of(*line_options.packing.output);
    name_resources_after(output_path, line_options.options.resources);
    warnings found{line_options.packing.strict};
    fill_exe_options(line_options, found, argv0);
    return write_executable(line_options, output_path);
}

}  // namespace morvel::pack::command
