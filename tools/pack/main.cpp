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
#include <set>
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

// Every command in one list, exe first (the one most users need); each
// command's own text follows, and `COMMAND --help` shows that one.
constexpr const char* overview_text = R"(Usage: morvel-pack COMMAND [OPTIONS] ARGUMENTS

Commands:
  exe      pack an application directory (or a blob) into a finished launcher
  pack     pack an application directory into a payload blob
  list     show what a blob or launcher holds (--json for scripts)
  verify   check a blob or launcher through, printing only what is wrong
  extract  write the files of a blob or launcher into a directory
  where    show where a launcher unpacks on this machine

'morvel-pack COMMAND --help' shows a command's options and an example;
'morvel-pack --help' all of them; 'morvel-pack --version' the version.
Options also take the --option=value form; -- ends the options.

Exit status: 0 success, 1 failure (refused input, damaged blob, I/O error),
2 usage error.
)";

struct command_help {
    const char* command;
    const char* text;
};

constexpr command_help command_helps[] = {
    {"exe", R"(morvel-pack exe --module REL --output EXE [OPTIONS] APP_DIR
morvel-pack exe --blob BLOB --output EXE [OPTIONS]
  Packs APP_DIR as pack does (or takes a made BLOB) and writes the finished
  launcher EXE: a copy of the stub with the payload and the values below in a
  section of its own and, for Windows, the version resource, manifest and
  icons made from the same values.
    --module, -m REL   the application module, relative to APP_DIR
    --output, -o EXE   the executable to write; replaced only on success
    --blob BLOB        carry this blob instead of packing APP_DIR
    --target T         windows (an x64 GUI exe) or linux (x86-64); default:
                       what the module is (a PE DLL: windows, an ELF shared
                       object: linux)
    --stub FILE        the launcher stub (default: the one installed beside
                       morvel-pack for the target)
    --company TEXT, --product TEXT, --version A.B.C.D
                       the identity, shown by {COMPANY}, {PRODUCT}, {VERSION}
                       and the version resource (defaults Orsa_Solutions_LLC,
                       Orsa_Solutions, 1.1.33.0; each default used is named
                       on standard error, even with --quiet)
    --template T       the unpack directory (default
                       {CACHE_DIR}\Lumen\.run{PID}); '/' is stored as '\'
    --cached           keep the unpack for later starts (default template
                       {CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}-{PAYLOAD_ID};
                       no {PID}, {RANDOM}, {TIME} or {TIME_US})
    --console          Windows: a console program (for command-line tools):
                       cmd.exe waits for it, it uses the console's streams,
                       failures are printed, never boxed
    --no-progress      show nothing while a slow first start unpacks
    --splash IMAGE     Windows: a PNG or BMP picture shown from the start
                       until the application's first window shows
    --icon ICO, --description TEXT, --copyright TEXT,
    --internal-name TEXT, --original-filename TEXT
                       Windows resources
    --strict           make every warning an error
    --no-template-check  build a template in unchecked (for tests of the
                       launcher's own messages)
    --level, --threads, --frame-size, --compare-one-frame, --quiet (-q),
    --no-module-check, --depfile   as for pack
  Example:
    morvel-pack exe -m bin/app.dll -o dist/App.exe --company "Example Ltd" \
        --product App --version 2.1.0.7 build/app
)"},
    {"pack", R"(morvel-pack pack --module REL --output BLOB [OPTIONS] APP_DIR
  Packs the files under APP_DIR into the payload blob BLOB. REL is the
  application module (the DLL or shared object exporting run_code) relative
  to APP_DIR, with '/' or '\' between directories; it becomes the first
  record. The module and the libraries it pulls in are checked; an import
  that neither APP_DIR nor the system provides is a warning.
    --module, -m REL   the application module, required
    --output, -o BLOB  the blob to write, required; replaced only on success
    --level N          zstd level 1..22 (default 19; long-distance matching
                       from level 16 on)
    --threads N        compression threads (default: one per processor); the
                       blob is the same whatever N is
    --frame-size SIZE  cut the archive into independent frames of SIZE
                       decoded bytes (suffix K, M or G; at least 1M), which
                       the launcher decodes side by side; none: one frame;
                       auto (the default): frames of 32M where they cost at
                       most 7 % more than one frame, else one frame
                       (compresses both ways side by side to see)
    --compare-one-frame  with --frame-size, also count the archive as one
                       frame and print the blob's size against that
    --quiet, -q        no progress display
    --strict           make every warning an error
    --no-module-check  pack a module the launcher cannot run (for tests of
                       the launcher's own messages)
    --depfile FILE     also write a make-style list of the inputs
  Example:
    morvel-pack pack -m bin/app.dll -o build/app.zpk dist/app
)"},
    {"list", R"(morvel-pack list [--json] BLOB|EXE
  Verifies the blob, or the payload of the launcher EXE, and lists its files
  with their sizes; a launcher's values, template and payload id come first.
    --json             one JSON object instead (keys in docs/morvel-pack.md)
  Example:
    morvel-pack list dist/App.exe
)"},
    {"verify", R"(morvel-pack verify [--json] BLOB|EXE
  The checks of list, and for a launcher its section bounds, its payload id
  and, for Windows, its PE checksum and that the version resource says what
  the payload section says; prints only the summary and what is wrong.
  Example:
    morvel-pack verify dist/App.exe
)"},
    {"extract", R"(morvel-pack extract BLOB|EXE DIR
  Writes the files of the payload into DIR (made when missing, else empty)
  as the launcher unpacks them: a payload with an unsafe name is refused
  whole, nothing is written outside DIR and no link is followed.
  Example:
    morvel-pack extract dist/App.exe /tmp/app-files
)"},
    {"where", R"(morvel-pack where EXE
  Prints where the launcher EXE unpacks when started on this machine now,
  per-run parts ({PID}, {RANDOM}, {TIME}, {TIME_US}) shown as their names.
  Example:
    morvel-pack where dist/App.exe
)"},
};

void print_help(std::string_view command) {
    for (const command_help& help : command_helps) {
        if (help.command == command) {
            std::fputs(help.text, stdout);
            return;
        }
    }
    std::fputs(overview_text, stdout);
    for (const command_help& help : command_helps) std::printf("\n%s", help.text);
}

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

    // If the current argument is the option `name` (or its short form),
    // consumes it and its value. An option that takes one value takes it once.
    std::optional<std::string> value_of(std::string_view name, std::string_view short_name = {}) {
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

private:
    std::vector<std::string_view> args_;
    std::size_t index_ = 0;
    std::set<std::string> seen_;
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

// Warnings go to standard error as they are found; with --strict each is an
// error, and the command fails once all of them are shown.
struct warnings {
    bool strict = false;
    int count = 0;

    void say(const std::string& text) {
        ++count;
        std::fprintf(stderr, "morvel-pack: %s: %s\n", strict ? "error" : "warning", text.c_str());
    }
    void fail_if_strict() const {
        if (strict && count > 0) {
            throw pack::pack_error(pack::pack_error_kind::bad_option, "",
                                   std::to_string(count) + (count == 1 ? " warning" : " warnings") +
                                       ", and --strict makes every warning an error");
        }
    }
};

// Refuses a module the launcher could not run (or one of the other system
// than the target); warns of imports it would miss.
void check_module_of_plan(const std::vector<pack::planned_file>& files, std::optional<pack::target_system> target,
                          warnings& found) {
    const pack::planned_file& module = files.front();
    pack::module_info info = pack::check_module(module.source, target, module.display);
    for (const pack::missing_import& missing : pack::missing_imports(files, info)) {
        found.say(pack::describe_missing(missing, info.target));
    }
    found.fail_if_strict();
}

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
                             const std::function<bool(argument_list&)>& more = nullptr) {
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

// What pack and exe both take from their command line for packing.
void apply_pack_options(const pack_command_line& line, pack::pack_options& options, warnings& found,
                        std::optional<pack::target_system> target = std::nullopt) {
    options.compress.level = line.level;
    options.compress.threads = line.threads;
    options.compress.frame_size = line.frame_size;
    options.compare_one_frame = line.compare_one_frame;
    if (line.check_module) {
        options.check_plan = [&found, target](const std::vector<pack::planned_file>& files) {
            check_module_of_plan(files, target, found);
        };
    }
    options.auto_frames = line.auto_frames;
}

// What --compare-one-frame asked for: what the frames cost against one frame.
void print_frames_cost(const pack::pack_summary& summary, std::uint64_t frame_size, bool quiet) {
    if (summary.choice == pack::frames_choice::stream_too_short && quiet) return;
    if (summary.choice != pack::frames_choice::asked) {
        std::printf("%s\n", pack::describe_frames_choice(summary).c_str());
        return;
    }
    if (summary.one_frame_bytes == 0) return;
    std::printf("frames of %s: %" PRIu64 " bytes blob, %.3f x the %" PRIu64 " bytes of one frame (%+.1f %%)\n",
                format_mib(frame_size).c_str(), summary.blob_bytes,
                static_cast<double>(summary.blob_bytes) / static_cast<double>(summary.one_frame_bytes),
                summary.one_frame_bytes,
                100.0 * (static_cast<double>(summary.blob_bytes) / static_cast<double>(summary.one_frame_bytes) - 1.0));
}

int run_pack(argument_list& args) {
    pack_command_line line_options;
    if (!parse_pack_command_line(args, line_options, "pack")) return exit_ok;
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
    warnings found{line_options.strict};
    apply_pack_options(line_options, options, found);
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
        print_frames_cost(summary, line_options.frame_size, quiet);
        if (depfile) pack::write_depfile(*depfile, *output, *app_dir, *module, {});
    } catch (const pack::pack_error& error) {
        line.end();
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
    return exit_ok;
}

// The target a module's kind gives: Windows for a PE image, Linux for an
// ELF one; Windows when neither tells (the checks then say what is wrong).
pack::target_system module_target_of(const std::filesystem::path& module, const std::filesystem::path& blob) {
    std::string head;
    if (!module.empty()) {
        std::ifstream in(module, std::ios::binary);
        char bytes[4] = {};
        in.read(bytes, sizeof bytes);
        head.assign(bytes, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    } else if (!blob.empty()) {
        std::ifstream in(blob, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pack::inspect_blob(bytes, head, 4);
    }
    return pack::image_kind(head).value_or(pack::target_system::windows_x64);
}

// The stub shipped beside the packer: in the same directory (a build tree)
// or in ../share/morvel-onefile/stubs (an installation).
std::filesystem::path default_stub(pack::target_system target, const char* argv0) {
    std::filesystem::path self = pack::platform::own_executable_path(argv0);
    const char* name = target == pack::target_system::windows_x64 ? "morvel-stub-windows-x64.exe"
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
    std::optional<pack::target_system> given_target;
    pack::exe_options options;
    pack_command_line line_options;
    bool shown_help = !parse_pack_command_line(args, line_options, "exe", [&](argument_list& more) {
        if (more.peek() == "--cached") {
            more.next();
            options.values.cached = true;
            return true;
        }
        if (more.peek() == "--no-template-check") {
            more.next();
            options.check_template = false;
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
                given_target = pack::target_system::windows_x64;
            else if (*value == "linux")
                given_target = pack::target_system::linux_x64;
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

    // What was not given keeps the default, and the user hears which, even
    // with --quiet: a CI log must show that a build went out without its name.
    auto value_or_default = [&](const std::optional<std::string>& given, const char* option, std::string& value) {
        if (given) {
            value = *given;
        } else {
            std::fprintf(stderr, "morvel-pack: no %s given, using the default \"%s\"\n", option, value.c_str());
        }
    };
    value_or_default(company, "--company", options.values.company);
    value_or_default(product, "--product", options.values.product);
    value_or_default(version, "--version", options.values.version);
    if (unpack_template) {
        options.values.unpack_template = pack::normalized_template(*unpack_template);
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
    // Without --target the module decides: a PE DLL runs in the Windows
    // launcher, an ELF shared object in the Linux one.
    options.target = given_target ? *given_target
                                  : module_target_of(app_dir ? path_of(*app_dir) / pack::detail::path_from_utf8(*module)
                                                             : std::filesystem::path(),
                                                     blob ? path_of(*blob) : std::filesystem::path());
    warnings found{line_options.strict};
    apply_pack_options(line_options, options.pack, found, options.target);
    options.stub = stub ? path_of(*stub) : default_stub(options.target, argv0);
    options.blob_fault = [&](const std::string& fault) {
        found.say(*blob + " does not read back, carried as it is: " + fault);
        found.fail_if_strict();
    };
    if (depfile) options.depfile = path_of(*depfile);

    progress_line line;
    bool show = !quiet && pack::platform::stderr_is_terminal();
    if (show) {
        line.start();
        options.pack.progress = [&](const pack::pack_progress& progress) { line.update(progress, false); };
    }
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

        if (!quiet) {
            std::fprintf(stderr, "morvel-pack: wrote %s (%s, %" PRIu64 " files, %s)\n", output->c_str(),
                         pack::target_name(options.target), summary.pack.files, format_mib(summary.exe_bytes).c_str());
        }
        print_frames_cost(summary.pack, line_options.frame_size, line_options.quiet);
    } catch (const pack::pack_error& error) {
        line.end();
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
    return exit_ok;
}

// verify is list without the line per file, and fails on what list only
// notes; --json gives either as one object.
int run_list(argument_list& args, std::string_view command) {
    std::vector<std::string> words;
    bool json = false;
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
                return exit_ok;
            }
            if (arg == "--json") {
                json = true;
                continue;
            }
            usage_error("unknown option '" + std::string(arg) + "'");
        }
        words.emplace_back(arg);
    }
    bool extract = command == "extract";
    if (command == "where") {
        if (words.size() != 1) usage_error("where takes one EXE");
        std::optional<pack::executable_inspection> executable = pack::inspect_executable_file(
            pack::detail::path_from_utf8(words[0]));
        if (!executable || !executable->values) {
            std::fprintf(stderr, "morvel-pack: %s: not a launcher with a payload%s%s\n", words[0].c_str(),
                         executable ? ": " : "", executable ? executable->inspection.error.c_str() : "");
            return exit_failure;
        }
        try {
            std::printf("%s\n",
                        pack::where_unpacks(*executable->values, pack::detail::path_from_utf8(words[0])).c_str());
        } catch (const pack::pack_error& error) {
            std::fprintf(stderr, "morvel-pack: %s: %s\n", words[0].c_str(), error.what());
            return exit_failure;
        }
        return exit_ok;
    }
    std::size_t wanted = extract ? 2 : 1;
    const char* what = extract ? "EXE|BLOB and DIR" : "BLOB|EXE";
    if (words.size() < wanted) usage_error(std::string(command) + " needs " + what);
    if (words.size() > wanted)
        usage_error(std::string(command) + " takes " + what + ", but '" + words[wanted] + "' follows");
    const std::string& blob = words[0];
    auto path_of = [](const std::string& text) { return pack::detail::path_from_utf8(text); };

    if (extract) {
        try {
            pack::extract_summary summary = pack::extract_payload(path_of(blob), path_of(words[1]));
            std::printf("extracted %" PRIu64 " files, %" PRIu64 " bytes, into %s\n", summary.files,
                        summary.decoded_bytes, words[1].c_str());
        } catch (const pack::pack_error& error) {
            std::fprintf(stderr, "morvel-pack: %s\n", error.what());
            return exit_failure;
        }
        return exit_ok;
    }

    pack::payload_listing listing = pack::list_payload(path_of(blob));
    const pack::blob_inspection& inspection = listing.inspection;
    bool failed = !inspection.ok() || (command == "verify" && !listing.problems.empty());
    if (json) {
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

}  // namespace

int main(int argc, char** raw_argv) {
    // Everything below takes the arguments as UTF-8.
    std::vector<std::string> arguments = pack::platform::utf8_arguments(argc, raw_argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    char** argv = pointers.data();
    try {
        if (argc < 2) {
            std::fprintf(stderr, "morvel-pack: a command is needed\n\n%s", overview_text);
            return exit_usage;
        }
        std::string_view command = argv[1];
        if (command == "--help" || command == "-h") {
            print_help("");
            return exit_ok;
        }
        if (command == "--version") {
            if (argc > 2) usage_error("--version takes nothing after it, but '" + std::string(argv[2]) + "' follows");
            std::printf("morvel-pack %s (zstd %s%s)\n", MORVEL_PACK_VERSION, pack::zstd_version().c_str(),
                        pack::zstd_has_threads() ? "" : ", without threads");
            return exit_ok;
        }
        argument_list args(argc, argv, 2);
        if (command == "pack") return run_pack(args);
        if (command == "exe") return run_exe(args, argv[0]);
        if (command == "list" || command == "verify" || command == "extract" || command == "where") {
            return run_list(args, command);
        }
        usage_error("unknown command '" + std::string(command) + "'");
    } catch (const usage_failure& error) {
        std::fprintf(stderr, "morvel-pack: %s\nTry 'morvel-pack --help'.\n", error.message.c_str());
        return exit_usage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morvel-pack: %s\n", error.what());
        return exit_failure;
    }
}
