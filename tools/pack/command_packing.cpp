#include "command_packing.h"

#include "progress_line.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace morvel::pack::command {

namespace {

// Refuses a module the launcher could not run (or one of the other system
// than the target); warns of imports it would miss.
void check_module_of_plan(const std::vector<pack::planned_file>& files, std::optional<pack::target_system> target,
                          warnings& found) {
    const pack::planned_file& module = files.front();
    pack::module_info info = pack::check_module(module.source, target, module.display);
    for (const pack::missing_import& missing : pack::missing_imports(files, info)) {
        found.say(pack::describe_missing(missing, info.target));
    }
    found.fail_if_strict();
}

}  // namespace

void warnings::say(const std::string& text) {
    ++count;
    std::fprintf(stderr, "morvel-pack: %s: %s\n", strict ? "error" : "warning", text.c_str());
}

void warnings::fail_if_strict() const {
    if (strict && count > 0) {
        throw pack::pack_error(pack::pack_error_kind::bad_option, "",
                               std::to_string(count) + (count == 1 ? " warning" : " warnings") +
                                   ", and --strict makes every warning an error");
    }
}

void apply_pack_options(const pack_command_line& line, pack::pack_options& options, warnings& found,
                        std::optional<pack::target_system> target) {
    options.compress.level = line.level;
    options.compress.threads = line.threads;
    options.compress.frame_size = line.frame_size;
    options.compare_one_frame = line.compare_one_frame;
    if (line.check_module) {
        options.check_plan = [&found, target](const std::vector<pack::planned_file>& files) {
            check_module_of_plan(files, target, found);
        };
    }
    options.auto_frames = line.auto_frames;
}

void print_frames_cost(const pack::pack_summary& summary, std::uint64_t frame_size, bool quiet) {
    if (summary.choice == pack::frames_choice::stream_too_short && quiet) return;
    if (summary.choice != pack::frames_choice::asked) {
        std::printf("%s\n", pack::describe_frames_choice(summary).c_str());
        return;
    }
    if (summary.one_frame_bytes == 0) return;
    std::printf("frames of %s: %" PRIu64 " bytes blob, %.3f x the %" PRIu64 " bytes of one frame (%+.1f %%)\n",
                format_mib(frame_size).c_str(), summary.blob_bytes,
                static_cast<double>(summary.blob_bytes) / static_cast<double>(summary.one_frame_bytes),
                summary.one_frame_bytes,
                100.0 * (static_cast<double>(summary.blob_bytes) / static_cast<double>(summary.one_frame_bytes) - 1.0));
}

}  // namespace morvel::pack::command
