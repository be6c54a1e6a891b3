// morvel-pack's command line: the walk over the arguments, the options that
// pack and exe share, and the words that list, verify, extract and where
// take. A usage error is thrown as usage_failure; main.cpp prints it.
#pragma once

#include "pack.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::pack::command {

struct usage_failure {
    std::string message;
};

[[noreturn]] void usage_error(std::string message);

// Walks "--name value", "--name=value" and bundled-free short options.
class argument_list {
public:
    argument_list(int argc, char** argv, int first) : args_(argv + first, argv + argc) {}

    bool done() const { return index_ >= args_.size(); }
    std::string_view peek() const { return args_[index_]; }
    std::string_view next() { return args_[index_++]; }

    // If the current argument is the option `name` (or its short form),
    // consumes it and its value. An option that takes one value takes it once.
    std::optional<std::string> value_of(std::string_view name, std::string_view short_name = {});

private:
    std::vector<std::string_view> args_;
    std::size_t index_ = 0;
    std::set<std::string> seen_;
};

// The path an argument (UTF-8) names.
std::filesystem::path path_of(const std::string& text);

// The options pack and exe share, then APP_DIR; `more` takes the others
// (true when it consumed one). False when --help was asked for and shown.
struct pack_command_line {
    std::optional<std::string> module, output, app_dir, depfile;
    int level = pack::default_level;
    int threads = 0;               // one per processor
    std::uint64_t frame_size = 0;  // one frame
    bool auto_frames = true;       // --frame-size auto, the default
    bool quiet = false;
    bool strict = false;
    bool check_module = true;
    bool compare_one_frame = false;
};

bool parse_pack_command_line(argument_list& args, pack_command_line& line, std::string_view help_for,
                             const std::function<bool(argument_list&)>& more = nullptr);

// list, verify, extract and where: no option but --json, then words. False
// when --help was asked for and shown.
struct words_command_line {
    std::vector<std::string> words;
    bool json = false;
};

bool parse_words_command_line(argument_list& args, words_command_line& line, std::string_view command);

// Refuses fewer or more than `wanted` words (`what` names them).
void expect_words(const words_command_line& line, std::string_view command, std::size_t wanted, const char* what);

}  // namespace morvel::pack::command
