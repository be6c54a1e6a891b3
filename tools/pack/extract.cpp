// morvel-pack extract: the payload's files written out as the launcher would
// unpack them, for a person who inspects a release.
#include "exe.h"
#include "internal.h"
#include "platform.h"

#include <fstream>
#include <memory>

namespace morvel::pack {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) { return "'" + platform::name_for_display(path) + "'"; }

[[noreturn]] void refuse(const fs::path& about, const std::string& why) {
    throw pack_error(pack_error_kind::io, platform::name_for_display(about), why);
}

// One component below `parent`, made as a directory unless it is one already;
// anything else there (a file, a link, to a directory or not) is refused, so
// that no write follows a link out of the tree.
fs::path enter(const fs::path& parent, const std::u16string& component) {
    fs::path path = parent / detail::path_from_utf8(display_utf8(component));
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (!fs::exists(status)) {
        if (!fs::create_directory(path, error) && error)
            refuse(path, "cannot make " + shown(path) + ": " + error.message());
        status = fs::symlink_status(path, error);
    }
    if (status.type() != fs::file_type::directory) refuse(path, shown(path) + " is not a directory made by extract");
    return path;
}

// Where a stored name goes below root, its directories made on the way.
fs::path place(const fs::path& root, const std::u16string& name) {
    fs::path at = root;
    std::size_t start = 0;
    for (std::size_t cut = name.find(name_separator); cut != std::u16string::npos;
         cut = name.find(name_separator, start)) {
        at = enter(at, name.substr(start, cut - start));
        start = cut + 1;
    }
    return at / detail::path_from_utf8(display_utf8(name.substr(start)));
}

}  // namespace

extract_summary extract_payload(const fs::path& input, const fs::path& dir) {
    std::ifstream in(input, std::ios::binary);
    if (!in) refuse(input, "cannot open " + shown(input));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view blob = bytes;
    try {
        if (std::optional<section_place> place = find_payload_section(bytes)) {
            std::string_view section = blob.substr(place->offset, place->size);
            exe_payload_section payload = read_payload_section(section);
            blob = section.substr(payload.blob_offset, payload.blob_size);
        }
    } catch (const std::runtime_error& error) {
        refuse(input, platform::name_for_display(input) + ": " + error.what());
    }

    // Every name is checked before the first file is written: an unsafe one
    // (a climb out, a drive, a device name) refuses the whole payload.
    blob_inspection inspection = inspect_blob(blob);
    if (!inspection.ok()) {
        throw pack_error(pack_error_kind::verification, platform::name_for_display(input),
                         platform::name_for_display(input) + ": " + inspection.error);
    }

    std::error_code error;
    fs::file_status status = fs::symlink_status(dir, error);
    if (fs::exists(status)) {
        if (status.type() != fs::file_type::directory) refuse(dir, shown(dir) + " is not a directory");
        if (fs::directory_iterator(dir, error) != fs::directory_iterator()) {
            refuse(dir, shown(dir) + " is not empty; extract writes only into a new or empty directory");
        }
    } else if (!fs::create_directory(dir, error)) {
        refuse(dir, "cannot make " + shown(dir) + ": " + error.message());
    }

    std::vector<bool> written(inspection.records.size(), false);
    std::unique_ptr<platform::new_file> file;
    std::size_t current = inspection.records.size();
    auto open = [&](std::size_t record) {
        file.reset();
        fs::path path = place(dir, inspection.records[record].name);
        try {
            file = std::make_unique<platform::new_file>(path);
        } catch (const std::system_error& failure) {
            refuse(path, failure.what());
        }
        written[record] = true;
        current = record;
    };
    blob_inspection again = inspect_blob(blob, [&](std::size_t record, const char* data, std::size_t size) {
        if (record != current) open(record);
        try {
            file->write(data, size);
        } catch (const std::system_error& failure) {
            refuse(dir, failure.what());
        }
    });
    file.reset();
    if (!again.ok()) refuse(input, platform::name_for_display(input) + ": " + again.error);
    for (std::size_t record = 0; record < written.size(); ++record) {
        if (!written[record]) open(record);  // empty files get no content call
    }
    file.reset();
    return {inspection.records.size(), inspection.decoded_bytes};
}

}  // namespace morvel::pack
