// Packing an application directory: walk, refuse what a Windows unpack cannot
// hold safely, order, then stream every file through the compressor into a
// temporary that replaces the output only once it has been read back.
#include "internal.h"
#include "module_check.h"
#include "output.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace morvel::pack {

// pack_directory() drives the work: it resolves the application directory once, has
// plan_directory() build a complete file list, and writes nothing until options, plan and output
// path have been accepted. The plan comes from resolve_module(), walker and check_conflicts(),
// which all compare against the canonical root. Its names and sizes are then a promise:
// stream_size() announces them, each record header states them, copy_file_into() holds the sources
// to them and verify() looks for them again in the written blob. Refusals are thrown as
// pack_error, and temporary_output removes the unfinished blob while the exception unwinds.
pack_error::pack_error(pack_error_kind kind, std::string path, const std::string& message)
    : std::runtime_error(message), kind_(kind), path_(std::move(path)) {}

namespace {

// Size of the one read buffer that all files share, 1 MiB, so memory use does not grow with file
// size.
constexpr std::size_t read_chunk = std::size_t{1} << 20;

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Compares whole path components, not characters: for root /app, both /app and /app/x are within
// it, while /application is not. Nothing is resolved here, so both paths must be canonical
// already, or a link or ".." would give a wrong answer.
bool is_within(const fs::path& root, const fs::path& path) {
    // The four-iterator form stops at the end of the shorter path, so a path with fewer components
    // than root leaves root_end short of the end and yields false.
    auto [root_end, unused] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    (void)unused;
    return root_end == root.end();
}

const char* special_kind(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo: return "a fifo";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::block: return "a block device";
        case fs::file_type::character: return "a character device";
        default: return "neither a regular file nor a directory";
    }
}

// Collects the regular files below one root, depth first. The root must be canonical, because link
// targets are resolved with canonical() and then compared with it and with chain_. An empty
// directory leaves no trace in the result, as only files are added.
class walker {
public:
    explicit walker(fs::path root) : root_(std::move(root)) {}

    // Good for one call per object: it moves files_ out and leaves the root on chain_. The root is
    // pushed first so that a link to the application directory itself is recognised as a cycle.
    std::vector<planned_file> run() {
        chain_.push_back(root_);
        walk(root_, u"", "");
        return std::move(files_);
    }

private:
    // Carries two spellings of the same position: prefix is the stored name with backslashes,
    // shown_prefix the one for messages with '/'. Both are empty at the root.
    void walk(const fs::path& directory, const std::u16string& prefix, const std::string& shown_prefix) {
        std::error_code error;
        std::vector<fs::directory_entry> entries;
        // The listing is read to its end before any entry is handled, which allows sorting and
        // means no directory stays open during the recursion. A failing increment also ends the
        // loop, so the error is looked at once, after it.
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            entries.push_back(*it);
        }
        if (error) {
            throw pack_error(pack_error_kind::io, shown_prefix,
                             "cannot read directory " + in_quotes(shown_prefix.empty() ? "." : shown_prefix) + ": " +
                                 error.message());
        }
        // Sorted so that the first refusal reported does not depend on the
        // file system's listing order either.
        std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
            return a.path().filename().native() < b.path().filename().native();
        });

        for (const fs::directory_entry& entry : entries) {
            fs::path leaf = entry.path().filename();
            std::string shown = (shown_prefix.empty() ? "" : shown_prefix + "/") + platform::name_for_display(leaf);
            std::optional<std::u16string> component = platform::name_to_utf16(leaf);
            if (!component) {
                throw pack_error(
                    pack_error_kind::invalid_utf8, shown,
                    "cannot pack " + in_quotes(shown) + ": the name is not valid UTF-8, so it has no Windows spelling");
            }
            // The check runs on the single component, before it is joined to the prefix. A file
            // called a\b on the build machine is therefore refused here; once joined, its
            // backslash would read as a directory separator.
            if (auto problem = check_component(*component)) {
                throw pack_error(pack_error_kind::unsafe_name, shown,
                                 "cannot pack " + in_quotes(shown) + ": " + problem->detail);
            }
            // For example, prefix "bin" and component "app.dll" give "bin\app.dll", which has 11
            // units against the limit checked next.
            std::u16string name = prefix.empty() ? *component : prefix + name_separator + *component;
            // Directories too: nothing inside one could be stored, and it bounds the recursion.
            if (name.size() > max_name_units) {
                throw pack_error(pack_error_kind::unsafe_name, shown,
                                 "cannot pack " + in_quotes(shown) + ": the stored name has " +
                                     std::to_string(name.size()) + " UTF-16 units; the launcher holds at most " +
                                     std::to_string(max_name_units));
            }

            // symlink_status() does not follow links. With status() a link would look like its
            // target and bypass the containment and cycle checks in follow_link().
            fs::file_status status = entry.symlink_status(error);
            if (error) throw io_error(shown, "cannot stat", error);
            if (fs::is_symlink(status)) {
                follow_link(entry.path(), name, shown);
            } else if (fs::is_directory(status)) {
                // This path is canonical without another lookup, since the parent is canonical and
                // the entry is not a link. The cycle check depends on that, because it compares
                // paths for equality.
                chain_.push_back(entry.path());
                walk(entry.path(), name, shown);
                chain_.pop_back();
            } else if (fs::is_regular_file(status)) {
                add(name, entry.path(), shown);
            } else {
                throw pack_error(pack_error_kind::special_file, shown,
                                 "cannot pack " + in_quotes(shown) + ": it is " + special_kind(status.type()) +
                                     "; only files and directories can be packed");
            }
        }
    }

    // A link to a file is stored as a file with the target's bytes; a link to
    // a directory is walked as if the directory were there. Either way the
    // target must lie inside the application directory, so that the blob
    // never carries anything the application directory does not show.
    void follow_link(const fs::path& link, const std::u16string& name, const std::string& shown) {
        std::error_code error;
        // Resolves the whole chain of links at once, so a link to a link is judged by where it
        // finally ends. A dangling link, or links that point at each other, fail here.
        fs::path target = fs::canonical(link, error);
        if (error) {
            throw pack_error(
                pack_error_kind::link_broken, shown,
                "cannot pack " + in_quotes(shown) + ": the symbolic link cannot be resolved: " + error.message());
        }
        // The root itself passes this test; a link to it is refused further down, because the root
        // is on chain_.
        if (!is_within(root_, target)) {
            throw pack_error(pack_error_kind::link_outside, shown,
                             "cannot pack " + in_quotes(shown) +
                                 ": the symbolic link leads outside the application directory, to " +
                                 in_quotes(platform::name_for_display(target)));
        }
        fs::file_status status = fs::status(target, error);
        if (error) throw io_error(shown, "cannot stat the target of", error);
        if (fs::is_directory(status)) {
            // Only directories now being walked count. With a/b/up linking to a, the chain is
            // root, a, a/b and the link is refused. Two sibling links to one directory are both
            // accepted, and its files are stored twice under different names.
            if (std::find(chain_.begin(), chain_.end(), target) != chain_.end()) {
                throw pack_error(pack_error_kind::link_cycle, shown,
                                 "cannot pack " + in_quotes(shown) +
                                     ": the symbolic link leads back to a directory that contains it");
            }
            // The target goes on the chain, not the link, so that a later link to the same
            // directory further down compares equal.
            chain_.push_back(target);
            walk(target, name, shown);
            chain_.pop_back();
        } else if (fs::is_regular_file(status)) {
            // The stored name and the display path stay those of the link, while the source is the
            // resolved target, which is what gets opened later.
            add(name, target, shown);
        } else {
            throw pack_error(pack_error_kind::special_file, shown,
                             "cannot pack " + in_quotes(shown) + ": the symbolic link leads to " +
                                 special_kind(status.type()) + "; only files and directories can be packed");
        }
    }

    void add(const std::u16string& name, const fs::path& source, const std::string& shown) {
        std::error_code error;
        // This size ends up in the record header ahead of the content, so copy_file_into() must
        // later find exactly this many bytes.
        std::uintmax_t size = fs::file_size(source, error);
        if (error) throw io_error(shown, "cannot get the size of", error);
        files_.push_back({name, source, static_cast<std::uint64_t>(size), shown});
    }

    static pack_error io_error(const std::string& shown, const char* what, const std::error_code& error) {
        return pack_error(pack_error_kind::io, shown,
                          std::string(what) + " " + in_quotes(shown) + ": " + error.message());
    }

    fs::path root_;
    std::vector<fs::path> chain_;  // directories being walked, canonical, outermost first
    std::vector<planned_file> files_;
};

// Windows would make these one file (or a file and a directory of one name).
void check_conflicts(const std::vector<planned_file>& files) {
    // Maps each folded name to the file that owns it. The pointers refer into the caller's vector,
    // which must not change while the map is in use.
    std::map<std::u16string, const planned_file*> by_name;
    for (const planned_file& file : files) {
        // emplace() keeps the existing entry, so the message can name both files: Data.bin and
        // data.BIN fold to the same key, and the second one is refused.
        auto [it, inserted] = by_name.emplace(fold_case(file.name), &file);
        if (!inserted) {
            throw pack_error(pack_error_kind::case_conflict, file.display,
                             in_quotes(it->second->display) + " and " + in_quotes(file.display) +
                                 " differ only in letter case; on Windows they would be one file");
        }
    }
    // Needs the complete map, as the file in the way may come before or after the one needing the
    // directory. Each separator ends one parent: lib\x\y.dll looks up LIB and then LIB\X.
    // Directories that differ only in case are no conflict by themselves, since only file names
    // are in the map.
    for (const planned_file& file : files) {
        std::u16string folded = fold_case(file.name);
        for (std::size_t cut = folded.find(name_separator); cut != std::u16string::npos;
             cut = folded.find(name_separator, cut + 1)) {
            auto it = by_name.find(folded.substr(0, cut));
            if (it != by_name.end()) {
                throw pack_error(pack_error_kind::file_dir_conflict, it->second->display,
                                 in_quotes(it->second->display) + " is a file, but " + in_quotes(file.display) +
                                     " needs a directory of that name (ignoring letter case)");
            }
        }
    }
}

// The module argument after resolving: name is the stored spelling with backslashes, path the
// location on the build machine, shown the argument as it was given, for messages.
struct module_path {
    std::u16string name;
    fs::path path;
    std::string shown;
};

// Turns the module argument into a stored name and checks that it leads to a regular file within
// root, which must be canonical. Both kinds of slash are accepted, and empty or "." components are
// dropped, so ./bin//app.dll becomes bin\app.dll.
module_path resolve_module(const fs::path& root, std::string_view relative) {
    std::string shown(relative);
    // Builds the exception without throwing it, so that the throw stays visible at each call.
    auto refuse = [&](pack_error_kind kind, const std::string& why) {
        return pack_error(kind, shown, "module " + in_quotes(shown) + ": " + why);
    };
    if (relative.empty()) throw pack_error(pack_error_kind::bad_option, "", "the module path is empty");
    // Tested on the raw text, because the loop below skips empty components and would turn
    // /app.dll into app.dll. The colon covers drive letters such as C:app.dll, whatever system the
    // packer runs on.
    if (relative.front() == '/' || relative.front() == '\\' || relative.find(':') != std::string_view::npos) {
        throw refuse(pack_error_kind::module_outside, "must be a path relative to the application directory");
    }
    module_path module;
    module.path = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view component = relative.substr(start, end - start);
        // Stepping past the separator also ends the loop: in bin/app.dll, 11 characters long,
        // start goes 0, 4, 12. After a trailing slash start equals the length, giving one last
        // empty component, which is skipped.
        start = end + 1;
        if (component.empty() || component == ".") continue;
        // Every ".." is refused, even in a/../b, where the result would still lie inside, so no
        // component ever has to be taken back from the name.
        if (component == "..") throw refuse(pack_error_kind::module_outside, "'..' leaves the application directory");
        std::optional<std::u16string> units = utf8_to_utf16(component);
        if (!units) throw refuse(pack_error_kind::invalid_utf8, "the path is not valid UTF-8");
        if (!module.name.empty()) module.name += name_separator;
        module.name += *units;
        module.path /= detail::path_from_utf8(component);
    }
    // Reached with arguments such as "." or "./", where every component was dropped.
    if (module.name.empty())
        throw pack_error(pack_error_kind::bad_option, shown, "module " + in_quotes(shown) + " names no file");

    std::error_code error;
    fs::file_status status = fs::status(module.path, error);
    if (!fs::exists(status)) {
        std::optional<std::string> spelling = case_only_match(root, relative);
        throw refuse(pack_error_kind::module_missing,
                     "no such file in the application directory" +
                         (spelling ? "; did you mean '" + *spelling + "'?" : std::string()));
    }
    // The text checks above cannot see links, so the resolved location is tested as well. A link
    // is fine as the module if its target lies inside root.
    fs::path target = fs::canonical(module.path, error);
    if (error) throw refuse(pack_error_kind::module_missing, error.message());
    if (!is_within(root, target)) {
        throw refuse(pack_error_kind::module_outside,
                     "leads outside the application directory, to " + in_quotes(platform::name_for_display(target)));
    }
    if (!fs::is_regular_file(status)) throw refuse(pack_error_kind::module_not_regular, "not a regular file");
    module.shown = shown;
    return module;
}

// Resolves links and ".." in the application directory so that is_within() and the cycle check can
// compare paths by component. Resolving an already canonical path gives the same path, so
// plan_directory() may repeat this on the result.
fs::path canonical_app_dir(const fs::path& app_dir) {
    std::error_code error;
    fs::path root = fs::canonical(app_dir, error);
    std::string shown = platform::name_for_display(app_dir);
    if (error)
        throw pack_error(pack_error_kind::io, shown,
                         "application directory " + in_quotes(shown) + ": " + error.message());
    if (!fs::is_directory(root)) {
        throw pack_error(pack_error_kind::io, shown,
                         "application directory " + in_quotes(shown) + " is not a directory");
    }
    return root;
}

// Predicts the decoded stream length before any file is read, and has to agree with what
// append_record_header() and append_end_marker() write. A 5-unit name with 100 content bytes takes
// 2 * 6 + 8 + 100 = 120 bytes, so an archive of that one file has 122.
std::uint64_t stream_size(const std::vector<planned_file>& files) {
    std::uint64_t total = 2;  // end marker
    for (const planned_file& file : files) total += 2 * (file.name.size() + 1) + 8 + file.size;
    return total;
}

// The blob under construction, next to the output so that the final rename
// stays within one file system. Removed unless it was moved into place.
class temporary_output {
public:
    explicit temporary_output(const fs::path& output) {
        for (int attempt = 0;; ++attempt) {
            path_ = temporary_beside(output);
            try {
                file_.emplace(path_);
                break;
            } catch (const std::system_error& error) {
                if (error.code() != std::errc::file_exists || attempt == 8) {
                    throw pack_error(pack_error_kind::io, platform::name_for_display(output), error.what());
                }
            }
        }
        platform::set_interrupt_cleanup(&path_);
    }

    // The registration is cleared before path_ goes away, and the file is closed before removal,
    // since Windows normally refuses to delete an open file. A removal error is dropped because
    // this often runs while another exception is unwinding.
    ~temporary_output() {
        if (committed_) return;
        platform::set_interrupt_cleanup(nullptr);
        file_.reset();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

    const fs::path& path() const { return path_; }

    void write(const char* data, std::size_t size) {
        try {
            file_->write(data, size);
        } catch (const std::system_error& error) {
            throw pack_error(pack_error_kind::io, platform::name_for_display(path_), error.what());
        }
    }

    // Must come before verify(), which opens the blob by its path, and before move_to().
    void close() {
        try {
            file_->sync_and_close();
        } catch (const std::system_error& error) {
            throw pack_error(pack_error_kind::io, platform::name_for_display(path_), error.what());
        }
    }

    // If replacing fails, committed_ stays false and the destructor still removes the temporary.
    // After success the temporary name no longer belongs to this object, so cleanup is switched
    // off.
    void move_to(const fs::path& output) {
        try {
            platform::replace_file(path_, output);
        } catch (const std::system_error& error) {
            throw pack_error(pack_error_kind::io, platform::name_for_display(output), error.what());
        }
        platform::set_interrupt_cleanup(nullptr);
        committed_ = true;
    }

private:
    fs::path path_;
    std::optional<platform::new_file> file_;
    bool committed_ = false;
};

void check_options(const compress_options& options) {
    if (options.level < min_level || options.level > max_level) {
        throw pack_error(pack_error_kind::bad_option, "",
                         "compression level " + std::to_string(options.level) + " is outside " +
                             std::to_string(min_level) + ".." + std::to_string(max_level));
    }
    if (options.threads < 1) throw pack_error(pack_error_kind::bad_option, "", "the thread count must be at least 1");
}

// Reads the written blob back with the same checks `list` applies and
// compares what it holds with what was planned.
void verify(const fs::path& blob, const std::vector<planned_file>& files) {
    blob_inspection inspection = inspect_blob_file(blob);
    std::string shown = platform::name_for_display(blob);
    if (!inspection.ok()) {
        throw pack_error(pack_error_kind::verification, shown,
                         "the written blob does not read back: " + inspection.error);
    }
    // The counts are compared first, which keeps records[i] in range in the loop. Order matters
    // too: the module has to come back as the first record.
    bool same = inspection.records.size() == files.size();
    for (std::size_t i = 0; same && i < files.size(); ++i) {
        same = inspection.records[i].name == files[i].name && inspection.records[i].size == files[i].size;
    }
    if (!same)
        throw pack_error(pack_error_kind::verification, shown, "the written blob does not hold the planned files");
}

// Streams one file's content in chunks, insisting that it is still exactly
// the size recorded in its header (already written) when it was planned.
template <typename OnChunk>
void copy_file_into(const std::function<void(std::string_view)>& write, const planned_file& file,
                    std::vector<char>& buffer, OnChunk on_chunk) {
    // Opening a stream need not set errno, so it is cleared first; otherwise the message could
    // quote a leftover error from an earlier call.
    errno = 0;
    std::ifstream in(file.source, std::ios::binary);
    if (!in) {
        throw pack_error(
            pack_error_kind::io, file.display,
            "cannot open " + in_quotes(file.display) + (errno ? std::string(": ") + std::strerror(errno) : ""));
    }
    std::uint64_t left = file.size;
    while (left > 0) {
        // The minimum is taken in 64 bits and never exceeds the buffer, so the narrowing cannot
        // lose bits. A file of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        in.read(buffer.data(), static_cast<std::streamsize>(want));
        auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0) write(std::string_view(buffer.data(), got));
        left -= got;
        on_chunk();
        // A short read is either a device error, which sets bad(), or an early end of file. Both
        // must abort, because the header has already promised file.size bytes and the next record
        // would be read as content.
        if (got < want) {
            if (in.bad()) throw pack_error(pack_error_kind::io, file.display, "cannot read " + in_quotes(file.display));
            throw pack_error(pack_error_kind::changed_while_packing, file.display,
                             in_quotes(file.display) + " shrank while it was being packed");
        }
    }
    // Also covers files planned as empty, which skip the loop: one byte there now means that the
    // file grew.
    if (in.peek() != std::ifstream::traits_type::eof()) {
        throw pack_error(pack_error_kind::changed_while_packing, file.display,
                         in_quotes(file.display) + " grew while it was being packed");
    }
}

}  // namespace

std::vector<planned_file> plan_directory(const fs::path& app_dir, std::string_view module_relative) {
    fs::path root = canonical_app_dir(app_dir);
    module_path module = resolve_module(root, module_relative);

    std::vector<planned_file> files = walker(root).run();
    // The walk orders by component, the archive by whole stored name. The walk visits directory a
    // before a.txt, but a.txt sorts before a\b because '.' is below the backslash.
    std::sort(files.begin(), files.end(), [](const planned_file& a, const planned_file& b) { return a.name < b.name; });
    // Has to precede the search for the module: once no two names fold alike, at most one file can
    // match.
    check_conflicts(files);

    // Matched ignoring case, which only matters on build machines whose file
    // systems ignore it too: elsewhere a differently spelt module does not exist.
    std::u16string wanted = fold_case(module.name);
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const planned_file& file) { return fold_case(file.name) == wanted; });
    if (it == files.end()) {
        throw pack_error(pack_error_kind::module_missing, module.shown,
                         "module " + in_quotes(module.shown) + " is not among the files of the application directory");
    }
    // Moves the module to the front and shifts the files before it by one, keeping their order: a,
    // b, m, z becomes m, a, b, z. A swap would leave the rest unsorted.
    std::rotate(files.begin(), it, it + 1);
    return files;
}

pack_summary pack_directory(const fs::path& app_dir, std::string_view module_relative, const fs::path& output,
                            const pack_options& options) {
    check_options(options.compress);
    fs::path root = canonical_app_dir(app_dir);
    std::vector<planned_file> files = plan_directory(root, module_relative);

    std::string output_shown = platform::name_for_display(output);
    check_output(output, root, {});
    std::error_code error;
    fs::path output_full = fs::weakly_canonical(fs::absolute(output), error);

    if (options.check_plan) options.check_plan(files);

    pack_progress progress;
    progress.files_total = files.size();
    progress.bytes_total = stream_size(files);
    auto report = [&] {
        if (options.progress) options.progress(progress);
    };

    // auto: the frames go to the file and the one frame to memory, both
    // compressed side by side from one reading of the files; the one frame,
    // when it wins, then replaces the file.
    bool trying_auto = options.auto_frames && progress.bytes_total >= 2 * options.auto_frame_size;
    compress_options compress = options.compress;
    if (options.auto_frames) compress.frame_size = trying_auto ? options.auto_frame_size : 0;
    bool counting_one_frame = trying_auto || (options.compare_one_frame && compress.frame_size != 0);

    auto temporary = std::make_unique<temporary_output>(output_full);
    std::uint64_t blob_bytes = 0;
    std::uint64_t one_frame_bytes = 0;
    std::string one_frame_blob;
    try {
        const detail::blob_writer* compressing = nullptr;  // set once it exists
        detail::blob_writer writer(
            compress,
            [&](const char* data, std::size_t size) {
                temporary->write(data, size);
                progress.bytes_out += size;
                // The compressor gives output back as it finishes its jobs, in
                // the middle of a write or while the frame is being closed: the
                // input it has worked through moves with it.
                if (compressing != nullptr) progress.bytes_in = compressing->bytes_consumed();
                report();
            },
            progress.bytes_total);
        compressing = &writer;
        // The same stream as one frame, counted and dropped.
        std::unique_ptr<detail::blob_writer> one_frame;
        if (counting_one_frame) {
            compress_options single = compress;
            single.frame_size = 0;
            one_frame = std::make_unique<detail::blob_writer>(
                single,
                [&](const char* data, std::size_t size) {
                    if (trying_auto) one_frame_blob.append(data, size);
                },
                progress.bytes_total);
        }
        auto write_both = [&](std::string_view data) {
            writer.write(data);
            if (one_frame) one_frame->write(data);
        };
        std::vector<char> buffer(read_chunk);
        std::string header;
        for (const planned_file& file : files) {
            header.clear();
            append_record_header(header, file.name, file.size);
            write_both(header);
            copy_file_into(write_both, file, buffer, [&] {
                progress.bytes_in = writer.bytes_consumed();
                report();
            });
            ++progress.files_done;
            progress.bytes_in = writer.bytes_consumed();
            report();
        }
        std::string end;
        append_end_marker(end);
        write_both(end);
        progress.bytes_in = writer.bytes_consumed();
        blob_bytes = writer.finish();
        if (one_frame) one_frame_bytes = one_frame->finish();
        progress.bytes_in = writer.bytes_in();
        report();
    } catch (const detail::compress_error& failure) {
        throw pack_error(pack_error_kind::io, output_shown, failure.what());
    }

    pack_summary summary{files.size(), progress.bytes_total, blob_bytes, one_frame_bytes};
    summary.frame_size = compress.frame_size;
    for (const planned_file& file : files) summary.content_bytes += file.size;
    if (options.auto_frames) {
        summary.choice = trying_auto ? frames_choice::frames_kept : frames_choice::stream_too_short;
        summary.frames_bytes = trying_auto ? blob_bytes : 0;
    }
    if (trying_auto && !auto_keeps_frames(blob_bytes, one_frame_bytes)) {
        summary.choice = frames_choice::frames_too_costly;
        summary.frame_size = 0;
        summary.blob_bytes = one_frame_bytes;
        temporary.reset();  // the frames' file goes
        temporary = std::make_unique<temporary_output>(output_full);
        temporary->write(one_frame_blob.data(), one_frame_blob.size());
        one_frame_blob = std::string();
    }
    temporary->close();

    verify(temporary->path(), files);
    temporary->move_to(output_full);
    return summary;
}

std::string describe_frames_choice(const pack_summary& summary) {
    auto percent = [&] {
        char text[32];
        std::snprintf(
            text, sizeof text, "%+.1f %%",
            100.0 * (static_cast<double>(summary.frames_bytes) / static_cast<double>(summary.one_frame_bytes) - 1.0));
        return std::string(text);
    };
    std::string allowance = std::to_string(auto_frames_cost_permille / 10) + " %";
    std::string frames = "frames of " + std::to_string(auto_frame_size >> 20) + " MiB";
    switch (summary.choice) {
        case frames_choice::asked: return "";
        case frames_choice::frames_kept:
            return "frame size auto: " + frames + ", " + std::to_string(summary.frames_bytes) + " bytes against " +
                   std::to_string(summary.one_frame_bytes) + " as one frame (" + percent() + ", within " + allowance +
                   "): kept, for the launcher to decode side by side";
        case frames_choice::frames_too_costly:
            return "frame size auto: one frame, " + std::to_string(summary.one_frame_bytes) + " bytes; " + frames +
                   " would take " + std::to_string(summary.frames_bytes) + " (" + percent() + ", more than " +
                   allowance + ")";
        case frames_choice::stream_too_short:
            return "frame size auto: one frame; an archive under " + std::to_string(auto_frames_min_stream >> 20) +
                   " MiB decodes fast enough without frames";
    }
    return "";
}

std::string describe_frames(const blob_inspection& inspection) {
    const frame_info& frame = inspection.frame;
    std::string allowance = std::to_string(auto_frames_cost_permille / 10) + " %";
    if (frame.frames <= 1) {
        return "one frame, decoded in sequence: --frame-size none gives it, and auto where frames would cost more "
               "than " +
               allowance + " or the archive is under " + std::to_string(auto_frames_min_stream >> 20) + " MiB";
    }
    std::uint64_t largest = frame.largest_content;
    std::string text = std::to_string(frame.frames) + " frames of up to " + std::to_string(largest >> 20) + " MiB, ";
    if (largest == 0 || largest > launcher_frames_budget)
        return text + "decoded in sequence (larger than the launcher's budget)";
    std::uint64_t at_once = std::min<std::uint64_t>(launcher_frames_budget / largest, frame.frames);
    text += "decoded " + std::to_string(at_once) + " at a time";
    if (largest == auto_frame_size) {
        text += ": auto keeps these where they cost at most " + allowance + " more than one frame";
    } else {
        text += ": --frame-size " + std::to_string(largest >> 20) + "M";
    }
    return text;
}

}  // namespace morvel::pack
