// morvel-pack pack: an application directory into a payload blob.
#include "command_packing.h"
#include "commands.h"
#include "exe.h"
#include "platform.h"
#include "progress_line.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace morvel::pack::command {

int run_pack(argument_list& args) {
    pack_command_line line_options;
    if (!parse_pack_command_line(args, line_options, "pack")) return exit_ok;
    const std::optional<std::string>& module = line_options.module;
    const std::optional<std::string>& output = line_options.output;
    const std::optional<std::string>& app_dir = line_options.app_dir;
    const std::optional<std::string>& depfile = line_options.depfile;
    const bool quiet = line_options.quiet;
    if (!module) usage_error("pack needs --module REL");
    if (!output) usage_error("pack needs --output BLOB");
    if (!app_dir) usage_error("pack needs the application directory APP_DIR");
    if (module->empty()) usage_error("--module needs a file name");
    if (output->empty()) usage_error("--output needs a file name");

    pack::pack_options options;
    warnings found{line_options.strict};
    apply_pack_options(line_options, options, found);
    progress_line line;
    bool show = !quiet && pack::platform::stderr_is_terminal();
    if (show) {
        line.start();
        options.progress = [&](const pack::pack_progress& progress) { line.update(progress, false); };
    }

    pack::platform::install_interrupt_cleanup();
    try {
        pack::pack_summary summary = pack::pack_directory(std::filesystem::path(*app_dir), *module,
                                                          std::filesystem::path(*output), options);
        if (show) {
            pack::pack_progress done;
            done.files_done = done.files_total = summary.files;
            done.bytes_in = done.bytes_total = summary.stream_bytes;
            done.bytes_out = summary.blob_bytes;
            line.update(done, true);
            line.end();
        }
        print_frames_cost(summary, line_options.frame_size, quiet);
        if (depfile) pack::write_depfile(*depfile, *output, *app_dir, *module, {});
    } catch (const pack::pack_error& error) {
        line.end();
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
    return exit_ok;
}

}  // namespace morvel::pack::command
