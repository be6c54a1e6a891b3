#include "command_line.h"

#include "commands.h"
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace morvel::pack::command {

namespace {

constexpr int max_threads = 256;

int parse_int(std::string_view option, std::string_view text, int low, int high) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        usage_error(std::string(option) + " needs a whole number, not '" + std::string(text) + "'");
    }
    // At most nine digits, checked above: the number fits an int.
    int value = 0;
    for (char digit : text) value = value * 10 + (digit - '0');
    if (value < low || value > high) {
        usage_error(std::string(option) + " must be between " + std::to_string(low) + " and " + std::to_string(high));
    }
    return value;
}

std::uint64_t parse_size(std::string_view option, std::string_view text) {
    std::string_view digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K':
            case 'k': shift = 10; break;
            case 'M':
            case 'm': shift = 20; break;
            case 'G':
            case 'g': shift = 30; break;
            default: break;
        }
        if (shift != 0) digits.remove_suffix(1);
    }
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        usage_error(std::string(option) + " needs a size such as 64M, not '" + std::string(text) + "'");
    }
    std::uint64_t value = std::strtoull(std::string(digits).c_str(), nullptr, 10) << shift;
    if (value < pack::min_frame_size || value > (std::uint64_t{1} << 40)) {
        usage_error(std::string(option) + " must be between 1M and 1024G");
    }
    return value;
}

}  // namespace

[[noreturn]] void usage_error(std::string message) { throw usage_failure{std::move(message)}; }

std::optional<std::string> argument_list::value_of(std::string_view name, std::string_view short_name) {
    std::string_view arg = peek();
    std::optional<std::string> value;
    if (arg == name || (!short_name.empty() && arg == short_name)) {
        ++index_;
        if (done()) usage_error(std::string(name) + " needs a value");
        value = std::string(next());
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        ++index_;
        value = std::string(arg.substr(name.size() + 1));
    }
    if (value && !seen_.insert(std::string(name)).second) {
        usage_error(std::string(name) + " is given twice; it takes one value");
    }
    return value;
}

std::filesystem::path path_of(const std::string& text) { return pack::detail::path_from_utf8(text); }

bool parse_pack_command_line(argument_list& args, pack_command_line& line, std::string_view help_for,
                             const std::function<bool(argument_list&)>& more) {
    bool options_done = false;
    while (!args.done()) {
        std::string_view arg = args.peek();
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                args.next();
                options_done = true;
            } else if (arg == "--help" || arg == "-h") {
                print_help(help_for);
                return false;
            } else if (arg == "--quiet" || arg == "-q") {
                args.next();
                line.quiet = true;
            } else if (arg == "--strict") {
                args.next();
                line.strict = true;
            } else if (arg == "--no-module-check") {
                args.next();
                line.check_module = false;
            } else if (arg == "--compare-one-frame") {
                args.next();
                line.compare_one_frame = true;
            } else if (auto value = args.value_of("--module", "-m")) {
                line.module = *value;
            } else if (auto value = args.value_of("--output", "-o")) {
                line.output = *value;
            } else if (auto value = args.value_of("--depfile")) {
                line.depfile = *value;
            } else if (auto value = args.value_of("--level")) {
                line.level = parse_int("--level", *value, pack::min_level, pack::max_level);
            } else if (auto value = args.value_of("--threads")) {
                line.threads = parse_int("--threads", *value, 0, max_threads);
            } else if (auto value = args.value_of("--frame-size")) {
                line.auto_frames = *value == "auto";
                line.frame_size = *value == "auto" || *value == "none" ? 0 : parse_size("--frame-size", *value);
            } else if (!more || !more(args)) {
                usage_error("unknown option '" + std::string(arg) + "'");
            }
            continue;
        }
        if (line.app_dir) {
            usage_error("only one APP_DIR, but '" + std::string(arg) + "' follows '" + *line.app_dir + "'");
        }
        line.app_dir = std::string(args.next());
    }
    if (line.compare_one_frame && line.frame_size == 0) usage_error("--compare-one-frame needs --frame-size");
    if (line.threads == 0) line.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u));
    return true;
}

bool parse_words_command_line(argument_list& args, words_command_line& line, std::string_view command) {
    bool options_done = false;
    while (!args.done()) {
        std::string_view arg = args.next();
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                options_done = true;
                continue;
            }
            if (arg == "--help" || arg == "-h") {
                print_help(command);
                return false;
            }
            if (arg == "--json") {
                line.json = true;
                continue;
            }
            usage_error("unknown option '" + std::string(arg) + "'");
        }
        line.words.emplace_back(arg);
    }
    return true;
}

void expect_words(const words_command_line& line, std::string_view command, std::size_t wanted, const char* what) {
    const std::vector<std::string>& words = line.words;
    if (words.size() < wanted) usage_error(std::string(command) + " needs " + what);
    if (words.size() > wanted)
        usage_error(std::string(command) + " takes " + what + ", but '" + words[wanted] + "' follows");
}

}  // namespace morvel::pack::command
