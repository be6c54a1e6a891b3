// morvel-pack list and verify: what a blob or launcher holds, and whether it
// is whole.
#include "commands.h"
#include "exe.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace morvel::pack::command {

// verify is list without the line per file, and fails on what list only
// notes; --json gives either as one object.
int run_list(argument_list& args, std::string_view command) {
    words_command_line line;
    if (!parse_words_command_line(args, line, command)) return exit_ok;
    expect_words(line, command, 1, "BLOB|EXE");
    const std::string& blob = line.words[0];

    pack::payload_listing listing = pack::list_payload(path_of(blob));
    const pack::blob_inspection& inspection = listing.inspection;
    bool failed = !inspection.ok() || (command == "verify" && !listing.problems.empty());
    if (line.json) {
        std::fputs(pack::listing_json(listing).c_str(), stdout);
        return failed ? exit_failure : exit_ok;
    }
    if (listing.values) {
        const pack::exe_build_values& values = *listing.values;
        std::printf(
            "%s launcher: company \"%s\", product \"%s\", version \"%s\", template \"%s\"%s%s%s, payload id %s\n",
            pack::target_name(*listing.target), values.company.c_str(), values.product.c_str(), values.version.c_str(),
            values.unpack_template.c_str(), values.cached ? ", cached" : "", values.console ? ", console" : "",
            values.no_progress ? ", no progress" : "", pack::hex_payload_id(values.payload_id).c_str());
    }
    for (const pack::listed_record& record : inspection.records) {
        if (command != "list") break;
        std::printf("%12" PRIu64 "  %s\n", record.size, pack::display_utf8(record.name).c_str());
    }
    for (const std::string& note : inspection.notes) std::fprintf(stderr, "morvel-pack: note: %s\n", note.c_str());
    if (!inspection.ok()) {
        std::fflush(stdout);
        std::fprintf(stderr, "morvel-pack: %s: %s\n", blob.c_str(), inspection.error.c_str());
        return exit_failure;
    }
    for (const std::string& problem : listing.problems) {
        std::fflush(stdout);
        std::fprintf(stderr, "morvel-pack: %s%s: %s\n", command == "verify" ? "" : "note: ", blob.c_str(),
                     problem.c_str());
    }
    double ratio = inspection.blob_bytes
                       ? static_cast<double>(inspection.decoded_bytes) / static_cast<double>(inspection.blob_bytes)
                       : 0.0;
    std::printf("%zu files, %" PRIu64 " bytes decoded, %" PRIu64 " bytes blob, ratio %.2f\n", inspection.records.size(),
                inspection.decoded_bytes, inspection.blob_bytes, ratio);
    if (!listing.target) std::printf("payload id %s\n", pack::hex_payload_id(listing.payload_id).c_str());
    std::printf("%s\n", pack::describe_frames(inspection).c_str());
    return failed ? exit_failure : exit_ok;
}

}  // namespace morvel::pack::command
