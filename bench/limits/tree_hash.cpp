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

#include "tree.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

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
        std::string listing;
        const std::string digest = bench::tree_digest(dir, list ? &listing : nullptr);
        std::fputs(listing.c_str(), stdout);
        std::printf("%s\n", digest.c_str());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "tree_hash: %s\n", ex.what());
        return 1;
    }
    return 0;
}
