// write_limit: how fast this machine writes an application tree, with no
// decoding in the way. The whole tree is read into memory and OUT_DIR's
// parents are made first (not timed); then OUT_DIR and every directory are
// created and every file is created or truncated and written in 32 KiB
// pieces, in sorted path order (timed). OUT_DIR is removed afterwards (not
// timed) unless --keep is given; with --removal-timed its removal is timed
// too: what a plain program that writes and removes the tree pays.
//
//   write_limit [--keep | --removal-timed] TREE_DIR OUT_DIR
//
// Prints "files=<n> dirs=<n> bytes=<n> seconds=<write time> ..." on one line.
// The peak memory of this tool is the size of the tree, by design.

#include "platform.hpp"
#include "tree.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr std::size_t piece_size = 32 * 1024;

struct write_item {
    std::string target;  // full path below OUT_DIR
    bool is_directory;
    std::vector<unsigned char> data;
};

int usage() {
    std::fprintf(stderr, "usage: write_limit [--keep | --removal-timed] TREE_DIR OUT_DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool keep = false;
    bool removal_timed = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (std::strcmp(argv[i], "--removal-timed") == 0) {
            removal_timed = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2 || (keep && removal_timed)) return usage();
    const std::string& tree_dir = positional[0];
    const std::string& out_dir = positional[1];
    // It is removed afterwards, so it must hold nothing of anyone's.
    if (!bench::absent_or_empty(out_dir)) {
        std::fprintf(stderr, "write_limit: %s exists and is not empty\n", out_dir.c_str());
        return 1;
    }

    std::vector<write_item> items;
    unsigned long long bytes = 0, files = 0, dirs = 0;
    try {
        for (const bench::tree_entry& e : bench::list_tree(tree_dir)) {
            write_item item{bench::join(out_dir, e.path), e.is_directory, {}};
            if (!e.is_directory) {
                std::string error;
                if (!bench::read_file(bench::join(tree_dir, e.path), item.data, error)) {
                    std::fprintf(stderr, "write_limit: %s\n", error.c_str());
                    return 1;
                }
                bytes += item.data.size();
                ++files;
            } else {
                ++dirs;
            }
            items.push_back(std::move(item));
        }
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "write_limit: %s\n", ex.what());
        return 1;
    }

    std::string error;
    if (!bench::make_parents(out_dir, error)) {
        std::fprintf(stderr, "write_limit: %s\n", error.c_str());
        return 1;
    }
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    if (!bench::make_directory(out_dir)) {
        error = out_dir + ": cannot create";
        ok = false;
    }
    for (const write_item& item : items) {
        if (!ok) break;
        if (item.is_directory) {
            if (!bench::make_directory(item.target)) {
                error = item.target + ": cannot create";
                ok = false;
            }
        } else {
            ok = bench::write_file(item.target, item.data.data(), item.data.size(), piece_size, error);
        }
    }
    const auto written = std::chrono::steady_clock::now();
    if (!keep || !ok) bench::remove_tree(out_dir);
    const auto end = removal_timed ? std::chrono::steady_clock::now() : written;
    const double seconds = std::chrono::duration<double>(end - start).count();
    if (!ok) {
        std::fprintf(stderr, "write_limit: %s\n", error.c_str());
        return 1;
    }
    std::printf("files=%llu dirs=%llu bytes=%llu seconds=%.6f mb_per_s=%.1f\n", files, dirs, bytes, seconds,
                seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
    return 0;
}
