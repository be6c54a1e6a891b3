// The output's checks and temporaries.
#include "output.h"

#include "platform.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

namespace morvel::pack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view temporary_suffix = ".morvel-tmp";

std::string quoted(const fs::path& path) { return "'" + platform::name_for_display(path) + "'"; }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The parts of a temporary's name: the output's name and the writer's pid.
struct temporary_name {
    std::string base;
    std::uint64_t pid = 0;
};

std::optional<temporary_name> parse_temporary(const std::string& name) {
    if (name.size() < 2 || name[0] != '.' || !ends_with(name, temporary_suffix)) return std::nullopt;
    std::string_view rest = std::string_view{name}.substr(1, name.size() - 1 - temporary_suffix.size());
    // ".PID-" + 16 hex digits at the end of rest.
    if (rest.size() < 19 || rest[rest.size() - 17] != '-') return std::nullopt;
    std::string_view hex = rest.substr(rest.size() - 16);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    std::string_view head = rest.substr(0, rest.size() - 17);
    std::size_t dot = head.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view digits = head.substr(dot + 1);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    temporary_name parsed;
    parsed.base = std::string(head.substr(0, dot));
    for (char digit : digits) parsed.pid = parsed.pid * 10 + static_cast<std::uint64_t>(digit - '0');
    return parsed;
}

std::string utf8_name(const fs::path& path) {
    auto text = path.filename().u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

fs::path temporary_beside(const fs::path& output) {
    std::string base = utf8_name(output);
    if (std::optional<temporary_name> parsed = parse_temporary(base)) base = parsed->base;
    std::random_device entropy;
    std::uint64_t tag = (std::uint64_t{entropy()} << 32) ^ entropy();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%" PRIu64 "-%016" PRIx64, platform::process_id(), tag);
    std::string name = "." + base + suffix + std::string(temporary_suffix);
#if defined(__cpp_char8_t)
    return output.parent_path() / fs::path(std::u8string(name.begin(), name.end()));
#else
    return output.parent_path() / fs::u8path(name);
#endif
}

void remove_stale_temporaries(const fs::path& output) {
    std::string base = utf8_name(output);
    fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::optional<temporary_name> parsed = parse_temporary(utf8_name(it->path()));
        if (!parsed || parsed->base != base) continue;
        if (parsed->pid == platform::process_id() || platform::process_running(parsed->pid)) continue;
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
    }
}

void check_output(const fs::path& output, const fs::path& app_dir, const std::vector<output_input>& inputs) {
    std::string shown = platform::name_for_display(output);
    auto refuse = [&](pack_error_kind kind, const std::string& why) {
        return pack_error(kind, shown, "output " + quoted(output) + " " + why);
    };
    if (output.empty() || !output.has_filename()) throw refuse(pack_error_kind::bad_option, "names no file");
    std::error_code error;
    fs::file_status status = fs::status(output, error);
    if (fs::is_directory(status)) throw refuse(pack_error_kind::io, "is a directory");
    fs::path folder = fs::absolute(output, error).parent_path();
    fs::file_status folder_status = fs::status(folder, error);
    if (!fs::exists(folder_status)) {
        throw refuse(pack_error_kind::io, "lies in a folder that does not exist, " + quoted(folder));
    }
    if (!fs::is_directory(folder_status))
        throw refuse(pack_error_kind::io, "lies in " + quoted(folder) + ", no folder");
    fs::path full = fs::weakly_canonical(fs::absolute(output), error);
    if (error) throw refuse(pack_error_kind::io, ": " + error.message());
    if (!app_dir.empty()) {
        fs::path root = fs::weakly_canonical(fs::absolute(app_dir), error);
        auto [root_end, unused] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
        (void)unused;
        if (!error && root_end == root.end()) {
            throw refuse(pack_error_kind::output_inside, "lies inside the application directory");
        }
    }
    if (fs::exists(status)) {
        for (const output_input& input : inputs) {
            std::error_code ignored;
            if (!input.path.empty() && fs::equivalent(output, input.path, ignored)) {
                throw refuse(pack_error_kind::bad_option, std::string("is ") + input.what + " itself");
            }
        }
    }
    remove_stale_temporaries(output);
}

}  // namespace morvel::pack
