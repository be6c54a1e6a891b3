// morvel-pack: the command-line face of the packer library.
#include "module_check.h"
#include "exe.h"
#include "internal.h"
#include "pack.h"
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef MORVEL_PACK_VERSION
#define MORVEL_PACK_VERSION "0.0.0"
#endif

namespace pack = morvel::pack;

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int max_threads = 256;

constexpr const char* usage_text = R"(Usage:
  morvel-pack pack --module REL --output BLOB [--level N] [--threads N]
                   [--frame-size SIZE [--compare-one-frame]] [--quiet]
                   [--no-module-check] [--depfile FILE] APP_DIR
  morvel-pack exe --module REL --output EXE [--target windows|linux] [--stub FILE]
                  [--company TEXT] [--product TEXT] [--version A.B.C.D]
                  [--template TEXT] [--cached] [--console] [--no-progress]
                  [--splash IMAGE] [--icon ICO] [--description TEXT]
                  [--copyright TEXT] [--level N] [--threads N]
                  [--frame-size SIZE [--compare-one-frame]] [--no-module-check]
                  [--quiet] APP_DIR
  morvel-pack exe --blob BLOB --output EXE [options as above, without --module]
  morvel-pack list BLOB|EXE
  morvel-pack verify BLOB|EXE
  morvel-pack --help | --version

pack   Packs the files under APP_DIR into the payload blob BLOB. REL is the
       application module (the DLL exporting run_code) relative to APP_DIR,
       with '/' or '\' between directories; it becomes the first record.
         --module REL    application module, required
         --output BLOB   blob to write, required; replaced only on success
         --level N       zstd level 1..22 (default 19; long-distance
                         matching from level 16 on)
         --threads N     compression threads (default: one per processor);
                         the blob is the same whatever N is
         --frame-size SIZE  cut the archive into independent frames of SIZE
                         decoded bytes (suffix K, M or G; at least 1M), which
                         the launcher decodes side by side: a faster start
                         for a larger blob (default: one frame)
         --compare-one-frame  with --frame-size, also compress the archive
                         as one frame (only to count it; twice the work)
                         and print the blob's size against that
         --quiet, -q     no progress display
         --no-module-check
                         pack a module that is no x86-64 DLL or shared
                         object exporting run_code (for tests of the
                         launcher's own failure messages)
       Imports of the module that neither the application directory nor
       the system provides are listed as warnings.
exe    Packs APP_DIR as pack does (or takes a made BLOB) and writes the finished
       launcher executable EXE: a copy of the stub with the payload and the
       values below in a section of its own and, for Windows, the version
       resource, manifest and icons made from the same values.
         --target T      windows (default; an x64 GUI exe) or linux (x86-64)
         --stub FILE     the launcher stub (default: the one installed beside
                         morvel-pack for the target)
         --company, --product, --version
                         the identity; the template variables {COMPANY},
                         {PRODUCT} and {VERSION} and the version resource
                         both show it (defaults Orsa_Solutions_LLC,
                         Orsa_Solutions, 1.1.33.0); the version is four
                         numbers 0..65535
         --template T    the unpack directory (default
                         {CACHE_DIR}\Lumen\.run{PID}); {PAYLOAD_ID} is 16
                         hex digits that differ with every payload
         --cached        keep the unpack for later starts, checked at each
                         start, old versions removed (default template
                         {CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}-{PAYLOAD_ID};
                         a template with {PID}, {RANDOM}, {TIME} or
                         {TIME_US} is refused)
         --console       Windows: a console program (for command-line
                         tools): cmd.exe waits for it, it uses the console's
                         streams, failures are printed, never boxed
         --no-progress   show nothing while a slow first start unpacks
         --splash IMAGE  Windows: a PNG or BMP picture shown from the start
                         until the application's first window shows
         --icon ICO      Windows: the icon (default: the Morvel icon)
         --description, --copyright
                         Windows: FileDescription (default: the product)
                         and LegalCopyright (default: none)
         --internal-name, --original-filename
                         Windows: those version strings (default: the
                         output's name without and with its extension)
         --depfile FILE  also write a make-style list of the inputs
list   Verifies BLOB, or the payload of the launcher executable EXE, and lists
       its files with their sizes.
verify The same checks as list, printing only the summary (and what is wrong).

Exit status: 0 success, 1 failure (refused input, damaged blob, I/O error),
2 usage error.
)";

struct usage_failure {
    std::string message;
};

[[noreturn]] void usage_error(std::string message) { throw usage_failure{std::move(message)}; }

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

// Walks "--name value", "--name=value" and bundled-free short options.
class argument_list {
public:
    argument_list(int argc, char** argv, int first) : args_(argv + first, argv + argc) {}

    bool done() const { return index_ >= args_.size(); }
    std::string_view peek() const { return args_[index_]; }
    std::string_view next() { return args_[index_++]; }

    // If the current argument is the option `name`, consumes it and its value.
    std::optional<std::string> value_of(std::string_view name) {
        std::string_view arg = peek();
        if (arg == name) {
            ++index_;
            if (done()) usage_error(std::string(name) + " needs a value");
            return std::string(next());
        }
        if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
            ++index_;
            return std::string(arg.substr(name.size() + 1));
        }
        return std::nullopt;
    }

private:
    std::vector<std::string_view> args_;
    std::size_t index_ = 0;
};

std::string format_mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// Redraws one status line on a terminal, a few times a second at most. A
// ticker redraws it every second too, with the time taken so far: at high
// levels the compressor can hold the input for a minute before it gives
// anything back, and the line must not look stuck meanwhile.
class progress_line {
public:
    ~progress_line() { stop_ticker(); }

    void start() {
        start_ = std::chrono::steady_clock::now();
        ticker_ = std::thread([this] { tick(); });
    }

    void update(const pack::pack_progress& progress, bool force) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_ = progress;
        draw(force);
    }

    // Ends the line so that what follows starts in column one.
    void end() {
        stop_ticker();
        std::lock_guard<std::mutex> lock(mutex_);
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    void draw(bool force) {
        auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        const pack::pack_progress& progress = progress_;
        double percent = progress.bytes_in
                             ? 100.0 * static_cast<double>(progress.bytes_out) / static_cast<double>(progress.bytes_in)
                             : 0.0;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
        char text[192];
        int length = std::snprintf(text, sizeof text,
                                   "morvel-pack: %" PRIu64 "/%" PRIu64 " files, %s of %s in, %s out (%.1f%%), %lld s",
                                   progress.files_done, progress.files_total, format_mib(progress.bytes_in).c_str(),
                                   format_mib(progress.bytes_total).c_str(), format_mib(progress.bytes_out).c_str(),
                                   percent, static_cast<long long>(seconds));
        length = std::clamp(length, 0, static_cast<int>(sizeof text) - 1);
        // Spaces rather than an escape sequence to clear what a longer
        // previous line left, so that any console shows it right.
        std::fprintf(stderr, "\r%s%*s", text, std::max(0, width_ - length), "");
        width_ = length;
        std::fflush(stderr);
    }

    void tick() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(250));
            if (!stopping_ && drawn_ && std::chrono::steady_clock::now() - last_ >= std::chrono::seconds(1)) draw(true);
        }
    }

    void stop_ticker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (ticker_.joinable()) ticker_.join();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
    bool stopping_ = false;
    pack::pack_progress progress_;
    bool drawn_ = false;
    int width_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

// Refuses a module the launcher could not run; warns of imports it would miss.
void check_module_of_plan(const std::vector<pack::planned_file>& files) {
    const pack::planned_file& module = files.front();
    pack::module_info info = pack::check_module(module.source, std::nullopt, module.display);
    for (const pack::missing_import& missing : pack::missing_imports(files, info)) {
        std::fprintf(stderr,
                     "morvel-pack: warning: '%s', imported by '%s', is neither in the application directory nor a "
                     "known %s library%s%s\n",
                     missing.name.c_str(), missing.needed_by.c_str(),
                     info.target == pack::module_target::windows_x64 ? "Windows system" : "system",
                     missing.hint.empty() ? "" : "; ", missing.hint.c_str());
    }
}

// The options pack and exe share, then APP_DIR; `more` takes the others
// (true when it consumed one). False when --help was asked for and shown.
struct pack_command_line {
    std::optional<std::string> module, output, app_dir, depfile;
    int level = pack::default_level;
    int threads = 0;               // one per processor
    std::uint64_t frame_size = 0;  // one frame
    bool quiet = false;
    bool check_module = true;
    bool compare_one_frame = false;
};

bool parse_pack_command_line(argument_list& args, pack_command_line& line,
                             const std::function<bool(argument_list&)>& more = nullptr) {
    bool options_done = false;
    while (!args.done()) {
        std::string_view arg = args.peek();
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                args.next();
                options_done = true;
            } else if (arg == "--help" || arg == "-h") {
                std::fputs(usage_text, stdout);
                return false;
            } else if (arg == "--quiet" || arg == "-q") {
                args.next();
                line.quiet = true;
            } else if (arg == "--no-module-check") {
                args.next();
                line.check_module = false;
            } else if (arg == "--compare-one-frame") {
                args.next();
                line.compare_one_frame = true;
            } else if (auto value = args.value_of("--module")) {
                line.module = *value;
            } else if (auto value = args.value_of("--output")) {
                line.output = *value;
            } else if (auto value = args.value_of("--depfile")) {
                line.depfile = *value;
            } else if (auto value = args.value_of("--level")) {
                line.level = parse_int("--level", *value, pack::min_level, pack::max_level);
            } else if (auto value = args.value_of("--threads")) {
                line.threads = parse_int("--threads", *value, 0, max_threads);
            } else if (auto value = args.value_of("--frame-size")) {
                line.frame_size = parse_size("--frame-size", *value);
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

// What pack and exe both take from their command line for packing.
void apply_pack_options(const pack_command_line& line, pack::pack_options& options) {
    options.compress.level = line.level;
    options.compress.threads = line.threads;
    options.compress.frame_size = line.frame_size;
    options.compare_one_frame = line.compare_one_frame;
    if (line.check_module) options.check_plan = check_module_of_plan;
}

// What --compare-one-frame asked for: what the frames cost against one frame.
void print_frames_cost(const pack::pack_summary& summary, std::uint64_t frame_size) {
    if (summary.one_frame_bytes == 0) return;
    std::printf("frames of %s: %" PRIu64 " bytes blob, %.3f x the %" PRIu64 " bytes of one frame (%+.1f %%)\n",
                format_mib(frame_size).c_str(), summary.blob_bytes,
                static_cast<double>(summary.blob_bytes) / static_cast<double>(summary.one_frame_bytes),
                summary.one_frame_bytes,
                100.0 * (static_cast<double>(summary.blob_bytes) / static_cast<double>(summary.one_frame_bytes) - 1.0));
}

int run_pack(argument_list& args) {
    pack_command_line line_options;
    if (!parse_pack_command_line(args, line_options)) return exit_ok;
    const std::optional<std::string>& module = line_options.module;
    const std::optional<std::string>& output = line_options.output;
    const std::optional<std::string>& app_dir = line_options.app_dir;
    const std::optional<std::string>& depfile = line_options.depfile;
    const bool quiet = line_options.quiet;
    if (!module) usage_error("pack needs --module REL");
    if (!output) usage_error("pack needs --output BLOB");
    if (!app_dir) usage_error("pack needs the application directory APP_DIR");
    if (module->empty()) usage_error("--module needs a file name");
    if (output->empty()) usage_error("--output needs a file name");

    pack::pack_options options;
    apply_pack_options(line_options, options);
    progress_line line;
    bool show = !quiet && pack::platform::stderr_is_terminal();
    if (show) {
        line.start();
        options.progress = [&](const pack::pack_progress& progress) { line.update(progress, false); };
    }

    pack::platform::install_interrupt_cleanup();
    try {
        pack::pack_summary summary = pack::pack_directory(std::filesystem::path(*app_dir), *module,
                                                          std::filesystem::path(*output), options);
        if (show) {
            pack::pack_progress done;
            done.files_done = done.files_total = summary.files;
            done.bytes_in = done.bytes_total = summary.stream_bytes;
            done.bytes_out = summary.blob_bytes;
            line.update(done, true);
            line.end();
        }
        print_frames_cost(summary, line_options.frame_size);
        if (depfile) pack::write_depfile(*depfile, *output, *app_dir, *module, {});
    } catch (const pack::pack_error& error) {
        line.end();
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
    return exit_ok;
}

// The stub shipped beside the packer: in the same directory (a build tree)
// or in ../share/morvel-onefile/stubs (an installation).
std::filesystem::path default_stub(pack::exe_target target, const char* argv0) {
    std::filesystem::path self = pack::platform::own_executable_path(argv0);
    const char* name = target == pack::exe_target::windows_x64 ? "morvel-stub-windows-x64.exe"
                                                               : "morvel-stub-linux-x64";
    std::filesystem::path dir = self.parent_path();
    for (const std::filesystem::path& candidate :
         {dir / name, dir.parent_path() / "share" / "morvel-onefile" / "stubs" / name}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    usage_error(std::string("no --stub given and no ") + name + " installed beside morvel-pack");
}

int run_exe(argument_list& args, const char* argv0) {
    std::optional<std::string> blob, stub, company, product, version, unpack_template, icon, splash;
    pack::exe_options options;
    pack_command_line line_options;
    bool shown_help = !parse_pack_command_line(args, line_options, [&](argument_list& more) {
        if (more.peek() == "--cached") {
            more.next();
            options.values.cached = true;
            return true;
        }
        const std::pair<const char*, bool*> switches[] = {{"--console", &options.values.console},
                                                          {"--no-progress", &options.values.no_progress}};
        for (const auto& [name, target] : switches) {
            if (more.peek() == name) {
                more.next();
                *target = true;
                return true;
            }
        }
        if (auto value = more.value_of("--target")) {
            if (*value == "windows")
                options.target = pack::exe_target::windows_x64;
            else if (*value == "linux")
                options.target = pack::exe_target::linux_x64;
            else
                usage_error("--target is windows or linux, not '" + *value + "'");
            return true;
        }
        const std::pair<const char*, std::optional<std::string>*> texts[] = {
            {"--blob", &blob},       {"--stub", &stub},       {"--company", &company},
            {"--product", &product}, {"--version", &version}, {"--template", &unpack_template},
            {"--icon", &icon},       {"--splash", &splash}};
        for (const auto& [name, target] : texts) {
            if (auto value = more.value_of(name)) {
                *target = *value;
                return true;
            }
        }
        const std::pair<const char*, std::string*> resources[] = {
            {"--description", &options.resources.description},
            {"--copyright", &options.resources.copyright},
            {"--internal-name", &options.resources.internal_name},
            {"--original-filename", &options.resources.original_filename}};
        for (const auto& [name, target] : resources) {
            if (auto value = more.value_of(name)) {
                *target = *value;
                return true;
            }
        }
        return false;
    });
    if (shown_help) return exit_ok;
    const std::optional<std::string>& module = line_options.module;
    const std::optional<std::string>& output = line_options.output;
    const std::optional<std::string>& app_dir = line_options.app_dir;
    const std::optional<std::string>& depfile = line_options.depfile;
    const bool quiet = line_options.quiet;
    if (blob && (app_dir || module)) usage_error("exe takes --blob or --module and APP_DIR, not both");
    if (!blob && !module) usage_error("exe needs --module REL (or --blob BLOB)");
    if (!blob && !app_dir) usage_error("exe needs the application directory APP_DIR");
    if (!output) usage_error("exe needs --output EXE");
    if (output->empty()) usage_error("--output needs a file name");

    // What was not given keeps the default, and the user hears which.
    auto value_or_default = [&](const std::optional<std::string>& given, const char* option, std::string& value) {
        if (given) {
            value = *given;
        } else if (!quiet) {
            std::fprintf(stderr, "morvel-pack: no %s given, using the default \"%s\"\n", option, value.c_str());
        }
    };
    value_or_default(company, "--company", options.values.company);
    value_or_default(product, "--product", options.values.product);
    value_or_default(version, "--version", options.values.version);
    if (unpack_template) {
        options.values.unpack_template = *unpack_template;
    } else if (options.values.cached) {
        options.values.unpack_template = pack::default_cached_template;
    }

    auto path_of = [](const std::string& text) { return pack::detail::path_from_utf8(text); };
    std::filesystem::path output_path = path_of(*output);
    if (options.resources.internal_name.empty())
        options.resources.internal_name = pack::platform::name_for_display(output_path.stem());
    if (options.resources.original_filename.empty()) {
        options.resources.original_filename = pack::platform::name_for_display(output_path.filename());
    }
    apply_pack_options(line_options, options.pack);
    options.stub = stub ? path_of(*stub) : default_stub(options.target, argv0);
    if (depfile) options.depfile = path_of(*depfile);

    progress_line line;
    bool show = !quiet && pack::platform::stderr_is_terminal();
    if (show) options.pack.progress = [&](const pack::pack_progress& progress) { line.update(progress, false); };
    pack::platform::install_interrupt_cleanup();
    try {
        pack::parse_version(options.values.version);
        if (icon) {
            std::ifstream in(path_of(*icon), std::ios::binary);
            if (!in) throw pack::pack_error(pack::pack_error_kind::io, *icon, "cannot read the icon '" + *icon + "'");
            options.resources.icon.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (splash) {
            std::ifstream in(path_of(*splash), std::ios::binary);
            if (!in)
                throw pack::pack_error(pack::pack_error_kind::io, *splash, "cannot read the splash '" + *splash + "'");
            options.resources.splash.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            options.values.splash = true;
        }
        pack::exe_summary summary = pack::pack_executable(
            app_dir ? path_of(*app_dir) : std::filesystem::path(), module ? *module : std::string(),
            blob ? path_of(*blob) : std::filesystem::path(), output_path, options);
        line.end();
        if (!summary.blob_fault.empty()) {
            std::fprintf(stderr, "morvel-pack: warning: %s does not read back, carried as it is: %s\n", blob->c_str(),
                         summary.blob_fault.c_str());
        }
        if (!quiet) {
            std::fprintf(stderr, "morvel-pack: wrote %s (%s, %" PRIu64 " files, %s)\n", output->c_str(),
                         pack::target_name(options.target), summary.pack.files, format_mib(summary.exe_bytes).c_str());
        }
        print_frames_cost(summary.pack, line_options.frame_size);
    } catch (const pack::pack_error& error) {
        line.end();
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
    return exit_ok;
}

// verify is list without the line per file.
int run_list(argument_list& args, std::string_view command) {
    std::optional<std::string> blob;
    bool options_done = false;
    while (!args.done()) {
        std::string_view arg = args.next();
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                options_done = true;
                continue;
            }
            if (arg == "--help" || arg == "-h") {
                std::fputs(usage_text, stdout);
                return exit_ok;
            }
            usage_error("unknown option '" + std::string(arg) + "'");
        }
        if (blob) usage_error(std::string(command) + " takes one BLOB");
        blob = std::string(arg);
    }
    if (!blob) usage_error(std::string(command) + " needs a BLOB");

    pack::blob_inspection inspection;
    if (auto executable = pack::inspect_executable_file(std::filesystem::path(*blob))) {
        if (executable->values) {
            const pack::exe_build_values& values = *executable->values;
            std::printf("%s launcher: company \"%s\", product \"%s\", version \"%s\", template \"%s\"%s%s%s\n",
                        pack::target_name(executable->target), values.company.c_str(), values.product.c_str(),
                        values.version.c_str(), values.unpack_template.c_str(), values.cached ? ", cached" : "",
                        values.console ? ", console" : "", values.no_progress ? ", no progress" : "");
        }
        inspection = std::move(executable->inspection);
    } else {
        inspection = pack::inspect_blob_file(std::filesystem::path(*blob));
    }
    for (const pack::listed_record& record : inspection.records) {
        if (command != "list") break;
        std::printf("%12" PRIu64 "  %s\n", record.size, pack::display_utf8(record.name).c_str());
    }
    for (const std::string& note : inspection.notes) std::fprintf(stderr, "morvel-pack: note: %s\n", note.c_str());
    if (!inspection.ok()) {
        std::fflush(stdout);
        std::fprintf(stderr, "morvel-pack: %s: %s\n", blob->c_str(), inspection.error.c_str());
        return exit_failure;
    }
    double ratio = inspection.blob_bytes
                       ? static_cast<double>(inspection.decoded_bytes) / static_cast<double>(inspection.blob_bytes)
                       : 0.0;
    std::printf("%zu files, %" PRIu64 " bytes decoded, %" PRIu64 " bytes blob, ratio %.2f\n", inspection.records.size(),
                inspection.decoded_bytes, inspection.blob_bytes, ratio);
    return exit_ok;
}

}  // namespace

int main(int argc, char** raw_argv) {
    // Everything below takes the arguments as UTF-8.
    std::vector<std::string> arguments = pack::platform::utf8_arguments(argc, raw_argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    char** argv = pointers.data();
    try {
        if (argc < 2) usage_error("a command is needed: pack or list");
        std::string_view command = argv[1];
        if (command == "--help" || command == "-h") {
            std::fputs(usage_text, stdout);
            return exit_ok;
        }
        if (command == "--version") {
            std::printf("morvel-pack %s (zstd %s%s)\n", MORVEL_PACK_VERSION, pack::zstd_version().c_str(),
                        pack::zstd_has_threads() ? "" : ", without threads");
            return exit_ok;
        }
        argument_list args(argc, argv, 2);
        if (command == "pack") return run_pack(args);
        if (command == "exe") return run_exe(args, argv[0]);
        if (command == "list" || command == "verify") return run_list(args, command);
        usage_error("unknown command '" + std::string(command) + "'");
    } catch (const usage_failure& error) {
        std::fprintf(stderr, "morvel-pack: %s\nTry 'morvel-pack --help'.\n", error.message.c_str());
        return exit_usage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
}
