// list and verify: what a blob or finished executable holds, as text for a
// person or as JSON for a script.
#include "exe.h"
#include "platform.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>

namespace morvel::pack {
namespace {

namespace fs = std::filesystem;

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto unit = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (unit < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", unit);
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out + "\"";
}

std::string json_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

}  // namespace

std::string hex_payload_id(std::uint64_t id) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, id);
    return text;
}

payload_listing list_payload(const fs::path& path) {
    payload_listing listing;
    if (std::optional<executable_inspection> executable = inspect_executable_file(path)) {
        listing.target = executable->target;
        listing.values = executable->values;
        if (executable->values) listing.payload_id = executable->values->payload_id;
        listing.inspection = std::move(executable->inspection);
        listing.problems = std::move(executable->problems);
        return listing;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        listing.inspection = inspect_blob_file(path);  // says why it cannot be read
        return listing;
    }
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    listing.inspection = inspect_blob(blob);
    listing.payload_id = payload_id_of(blob);
    return listing;
}

std::string listing_json(const payload_listing& listing) {
    const blob_inspection& inspection = listing.inspection;
    const exe_build_values* values = listing.values ? &*listing.values : nullptr;
    auto value = [&](const std::string exe_build_values::*member) -> std::optional<std::string> {
        if (values == nullptr) return std::nullopt;
        return values->*member;
    };
    std::string out = "{\n";
    out += "  \"format\": 1,\n";
    out += std::string("  \"kind\": ") + (listing.target ? "\"executable\"" : "\"blob\"") + ",\n";
    out += "  \"target\": " + (listing.target ? json_string(target_name(*listing.target)) : "null") + ",\n";
    out += "  \"company\": " + json_or_null(value(&exe_build_values::company)) + ",\n";
    out += "  \"product\": " + json_or_null(value(&exe_build_values::product)) + ",\n";
    out += "  \"version\": " + json_or_null(value(&exe_build_values::version)) + ",\n";
    out += "  \"template\": " + json_or_null(value(&exe_build_values::unpack_template)) + ",\n";
    out += std::string("  \"cached\": ") + (values == nullptr ? "null" : values->cached ? "true" : "false") + ",\n";
    bool have_id = values != nullptr || !listing.target;
    out += "  \"payload_id\": " + (have_id ? json_string(hex_payload_id(listing.payload_id)) : "null") + ",\n";
    out += "  \"frames\": " + std::to_string(inspection.frame.frames) + ",\n";
    out += "  \"decoded_bytes\": " + std::to_string(inspection.decoded_bytes) + ",\n";
    out += "  \"blob_bytes\": " + std::to_string(inspection.blob_bytes) + ",\n";
    out += "  \"files\": [";
    for (std::size_t i = 0; i < inspection.records.size(); ++i) {
        const listed_record& record = inspection.records[i];
        out += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + json_string(display_utf8(record.name)) +
               ", \"size\": " + std::to_string(record.size) + "}";
    }
    out += inspection.records.empty() ? "],\n" : "\n  ],\n";
    bool ok = inspection.ok() && listing.problems.empty();
    out += std::string("  \"ok\": ") + (ok ? "true" : "false") + ",\n";
    std::vector<std::string> errors = listing.problems;
    if (!inspection.ok()) errors.insert(errors.begin(), inspection.error);
    out += "  \"errors\": [";
    for (std::size_t i = 0; i < errors.size(); ++i) out += (i ? ", " : "") + json_string(errors[i]);
    out += "]\n}\n";
    return out;
}

}  // namespace morvel::pack
