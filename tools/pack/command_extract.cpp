// morvel-pack extract: the files of a blob or launcher into a directory.
#include "commands.h"
#include "exe.h"

#include <cinttypes>
#include <cstdio>

namespace morvel::pack::command {

int run_extract(argument_list& args) {
    words_command_line line;
    if (!parse_words_command_line(args, line, "extract")) return exit_ok;
    expect_words(line, "extract", 2, "EXE|BLOB and DIR");
    const std::vector<std::string>& words = line.words;
    try {
        pack::extract_summary summary = pack::extract_payload(path_of(words[0]), path_of(words[1]));
        std::printf("extracted %" PRIu64 " files, %" PRIu64 " bytes, into %s\n", summary.files, summary.decoded_bytes,
                    words[1].c_str());
    } catch (const pack::pack_error& error) {
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
    return exit_ok;
}

}  // namespace morvel::pack::command
