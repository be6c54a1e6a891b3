// morvel-pack exe: pack the application directory, add the blob and the
// build values to a copy of the stub, write the executable atomically.
#include "bytes.h"
#include "exe.h"
#include "internal.h"
#include "module_check.h"
#include "output.h"
#include "platform.h"

#include <fstream>
#include <random>
#include <set>
#include <system_error>

namespace morvel::pack {
namespace detail {
std::optional<section_place> find_pe_payload_section(std::string_view image);
std::optional<section_place> find_elf_payload_section(std::string_view image);
std::vector<std::string> verify_pe_image(std::string_view image, const exe_build_values& values);
}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Reads the file into memory; `what` names its role in the error text. A file that cannot be
// opened leaves failbit set without eofbit and so throws, while an empty file opens and gives an
// empty string.
std::string read_whole(const fs::path& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        throw pack_error(pack_error_kind::io, platform::name_for_display(path),
                         std::string("cannot read ") + what + " '" + platform::name_for_display(path) + "'");
    }
    return bytes;
}

std::string make_executable(target_system target, std::string_view stub, std::string_view section,
                            const exe_options& options) {
    try {
        if (target == target_system::windows_x64)
            return make_windows_executable(stub, section, options.values, options.resources);
        return make_linux_executable(stub, section);
    } catch (const pack_error&) {
        throw;
    } catch (const detail::incomplete_stub& fault) {
        std::string shown = platform::name_for_display(options.stub);
        throw pack_error(pack_error_kind::stub, shown,
                         "stub '" + shown + "' is not a complete launcher stub: " + fault.what());
    } catch (const std::runtime_error& fault) {
        std::string shown = platform::name_for_display(options.stub);
        throw pack_error(pack_error_kind::stub, shown, "stub '" + shown + "': " + fault.what());
    }
}

void write_atomically(const fs::path& output, std::string_view bytes) {
    fs::path temporary = temporary_beside(output);
    std::string shown = platform::name_for_display(output);
    platform::set_interrupt_cleanup(&temporary);
    try {
        {
            platform::new_file file(temporary);
            file.write(bytes.data(), bytes.size());
            file.sync_and_close();
        }
        fs::permissions(temporary, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        platform::replace_file(temporary, output);
    } catch (const std::exception& error) {
        platform::set_interrupt_cleanup(nullptr);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw pack_error(pack_error_kind::io, shown, error.what());
    }
    platform::set_interrupt_cleanup(nullptr);
}

// Make syntax as ninja and make read it: spaces, '#' and '$' escaped.
std::string depfile_path(const fs::path& path) {
    auto generic = path.lexically_normal().generic_u8string();
    std::string out;
    // char8_t in C++20, char before: the bytes are UTF-8 either way.
    for (auto unit : generic) {
        char c = static_cast<char>(unit);
        if (c == ' ' || c == '#') out.push_back('\\');
        if (c == '$') out.push_back('$');
        out.push_back(c);
    }
    return out;
}

}  // namespace

// The files of the application directory and every directory holding them:
// a directory changes when a file is added to it or removed from it.
void write_depfile(const fs::path& depfile, const fs::path& output, const fs::path& app_dir,
                   std::string_view module_relative, const std::vector<fs::path>& others) {
    // A set drops paths named twice and sorts the rest, so equal inputs give the same depfile
    // text.
    std::set<fs::path> inputs(others.begin(), others.end());
    if (!app_dir.empty()) {
        fs::path root = fs::absolute(app_dir);
        inputs.insert(root);
        for (const planned_file& file : plan_directory(root, module_relative)) {
            fs::path source = fs::absolute(file.source);
            inputs.insert(source);
            // Climbs from the file's directory towards the root, which is already in the set, and
            // stops once the path is no longer than the root. For root /app and /app/a/b/x.dll it
            // adds /app/a/b and /app/a.
            for (fs::path dir = source.parent_path(); dir.native().size() > root.native().size();
                 dir = dir.parent_path()) {
                inputs.insert(dir);
            }
        }
    }
    std::string text = depfile_path(fs::absolute(output)) + ":";
    for (const fs::path& input : inputs) text += " \\\n  " + depfile_path(input);
    text += "\n";
    std::ofstream out(depfile, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings a late write error to light; left to the destructor, it would be lost.
    if (!out.flush()) {
        throw pack_error(pack_error_kind::io, platform::name_for_display(depfile),
                         "cannot write the depfile '" + platform::name_for_display(depfile) + "'");
    }
}

std::optional<section_place> find_payload_section(std::string_view image) {
    if (auto place = detail::find_pe_payload_section(image)) return place;
    return detail::find_elf_payload_section(image);
}

exe_summary pack_executable(const fs::path& app_dir, std::string_view module_relative, const fs::path& blob_path,
                            const fs::path& output, const exe_options& options) {
    if (options.check_template) check_unpack_template(options.values);
    check_output(output, app_dir, {{options.stub, "the stub"}, {blob_path, "the blob"}});
    std::string stub = read_whole(options.stub, "the stub");
    // Refuses a stub, values or an icon that cannot make an executable before
    // spending minutes on compression.
    make_executable(options.target, stub, make_payload_section(options.values, {}), options);

    exe_summary summary;
    std::string blob;
    if (app_dir.empty()) {
        blob = read_whole(blob_path, "the blob");
        std::string module_head;
        blob_inspection inspection = inspect_blob(blob, module_head, 4);
        if (!inspection.ok()) {
            summary.blob_fault = inspection.error;
            if (options.blob_fault) options.blob_fault(inspection.error);
        }
        // A module the other system's loader would be handed is refused; one
        // that is no image at all is carried (tests carry such on purpose).
        std::optional<target_system> kind = image_kind(module_head);
        bool for_windows = options.target == target_system::windows_x64;
        if (kind && *kind != options.target && !inspection.records.empty()) {
            std::string shown = platform::name_for_display(blob_path);
            throw pack_error(pack_error_kind::module_invalid, shown,
                             "blob '" + shown + "' holds a " + (for_windows ? "Linux" : "Windows") + " module ('" +
                                 display_utf8(inspection.records.front().name) + "'), but the target is " +
                                 target_name(options.target));
        }
        summary.pack = {inspection.records.size(), inspection.decoded_bytes, blob.size()};
        // A blob that cannot be read whole leaves the total unknown.
        for (const listed_record& record : inspection.records) {
            if (inspection.ok()) summary.pack.content_bytes += record.size;
        }
    } else {
        fs::path temporary = temporary_beside(fs::absolute(output));
        try {
            summary.pack = pack_directory(app_dir, module_relative, temporary, options.pack);
            blob = read_whole(temporary, "the packed blob");
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }

    exe_options finished = options;
    finished.values.unpacked_bytes = summary.pack.content_bytes;
    std::string exe = make_executable(options.target, stub, make_payload_section(finished.values, blob), finished);
    blob.clear();
    blob.shrink_to_fit();
    write_atomically(output, exe);
    summary.exe_bytes = exe.size();

    if (options.depfile) {
        std::vector<fs::path> others = {fs::absolute(options.stub)};
        if (app_dir.empty()) others.push_back(fs::absolute(blob_path));
        write_depfile(*options.depfile, output, app_dir, module_relative, others);
    }
    return summary;
}

std::optional<executable_inspection> inspect_executable_file(const fs::path& path) {
    std::string image;
    try {
        std::ifstream in(path, std::ios::binary);
        char head[4] = {};
        if (!in.read(head, 4)) return std::nullopt;
        if (!(head[0] == 'M' && head[1] == 'Z') && std::string_view(head, 4) !=
                                                       "\x7f"
                                                       "ELF")
            return std::nullopt;
        in.seekg(0);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    executable_inspection result;
    result.target = image[0] == 'M' ? target_system::windows_x64 : target_system::linux_x64;
    try {
        std::optional<section_place> place = find_payload_section(image);
        if (!place) return std::nullopt;
        std::string_view section = std::string_view{image}.substr(place->offset, place->size);
        exe_payload_section payload = read_payload_section(section);
        result.values = payload.values;
        std::string_view blob = section.substr(payload.blob_offset, payload.blob_size);
        result.inspection = inspect_blob(blob);
        if (payload_id_of(blob) != payload.values.payload_id) {
            result.problems.emplace_back("the payload section's id is not the id of the blob it holds");
        }
        if (result.target == target_system::windows_x64) {
            for (std::string& problem : detail::verify_pe_image(image, payload.values)) {
                result.problems.push_back(std::move(problem));
            }
        }
    } catch (const std::runtime_error& error) {
        result.inspection.fault = blob_fault_kind::io;
        result.inspection.error = error.what();
    }
    return result;
}

}  // namespace morvel::pack
