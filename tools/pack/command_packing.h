// What pack and exe share once their command line is read: the warnings,
// the options for packing (the module check among them) and the note on
// what the frames cost.
#pragma once

#include "command_line.h"
#include "module_check.h"
#include "pack.h"

#include <cstdint>
#include <optional>
#include <string>

namespace morvel::pack::command {

// Warnings go to standard error as they are found; with --strict each is an
// error, and the command fails once all of them are shown.
struct warnings {
    bool strict = false;
    int count = 0;

    void say(const std::string& text);
    void fail_if_strict() const;
};

// What pack and exe both take from their command line for packing. The
// module check warns through `found`, which must outlive the packing.
void apply_pack_options(const pack_command_line& line, pack::pack_options& options, warnings& found,
                        std::optional<pack::target_system> target = std::nullopt);

// What --compare-one-frame asked for: what the frames cost against one frame.
void print_frames_cost(const pack::pack_summary& summary, std::uint64_t frame_size, bool quiet);

}  // namespace morvel::pack::command
