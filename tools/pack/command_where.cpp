// morvel-pack where: where a launcher unpacks on this machine.
#include "commands.h"
#include "exe.h"
#include "internal.h"

#include <cstdio>
#include <optional>

namespace morvel::pack::command {

int run_where(argument_list& args) {
    words_command_line line;
    if (!parse_words_command_line(args, line, "where")) return exit_ok;
    const std::vector<std::string>& words = line.words;
    if (words.size() != 1) usage_error("where takes one EXE");
    std::optional<pack::executable_inspection> executable = pack::inspect_executable_file(
        pack::detail::path_from_utf8(words[0]));
    if (!executable || !executable->values) {
        std::fprintf(stderr, "morvel-pack: %s: not a launcher with a payload%s%s\n", words[0].c_str(),
                     executable ? ": " : "", executable ? executable->inspection.error.c_str() : "");
        return exit_failure;
    }
    try {
        std::printf("%s\n", pack::where_unpacks(*executable->values, pack::detail::path_from_utf8(words[0])).c_str());
    } catch (const pack::pack_error& error) {
        std::fprintf(stderr, "morvel-pack: %s: %s\n", words[0].c_str(), error.what());
        return exit_failure;
    }
    return exit_ok;
}

}  // namespace morvel::pack::command
