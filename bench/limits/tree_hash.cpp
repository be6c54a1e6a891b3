// tree_hash: one stable hash of a directory tree, to check an unpack byte for
// byte against its source. Only names, kinds and contents count, not times or
// permissions.
//
//   tree_hash [--list] DIR
//
// The hash is the SHA-256 of a listing with one line per entry, in sorted
// path order: "D <path>" for a directory, "F <sha256> <size> <path>" for a
// file. --list prints that listing too, so two trees' differences can be
// found with diff and each file's line checked with sha256sum.

#include "sha256.hpp"
#include "tree.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool hash_file(const std::string& path, std::string& hex) {
    std::FILE* f = nullptr;
#ifdef _WIN32
    f = _wfopen(std::filesystem::u8path(path).c_str(), L"rb");
#else
    f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) return false;
    bench::Sha256 sha;
    std::vector<unsigned char> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) sha.update(buffer.data(), n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    hex = sha.hex();
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (!dir && (argv[i][0] != '-' || argv[i][1] == '\0')) {
            dir = argv[i];
        } else {
            std::fprintf(stderr, "usage: tree_hash [--list] DIR\n");
            return 2;
        }
    }
    if (!dir) {
        std::fprintf(stderr, "usage: tree_hash [--list] DIR\n");
        return 2;
    }
    try {
        bench::Sha256 tree;
        for (const bench::Entry& e : bench::list_tree(dir)) {
            std::string line;
            if (e.is_directory) {
                line = "D " + e.path + "\n";
            } else {
                std::string hex;
                if (!hash_file(bench::join(dir, e.path), hex)) {
                    std::fprintf(stderr, "tree_hash: cannot read %s\n", e.path.c_str());
                    return 1;
                }
                line = "F " + hex + " " + std::to_string(e.size) + " " + e.path + "\n";
            }
            if (list) std::fputs(line.c_str(), stdout);
            tree.update(line.data(), line.size());
        }
        std::printf("%s\n", tree.hex().c_str());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "tree_hash: %s\n", ex.what());
        return 1;
    }
    return 0;
}
