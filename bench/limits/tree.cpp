/*
 * Turns a directory on disk into a sorted list of entries, and that list into one SHA-256, with
 * helpers that read whole files and prepare or clear a target directory. Paths travel as UTF-8
 * strings and become filesystem paths at the system calls. tree_digest takes its entries from
 * list_tree, rebuilds each full path with join and streams the file through hash_file. read_file
 * and make_parents report failure by a bool and a message, while the walk and the digest throw.
 */
#include "tree.hpp"

#include "sha256.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace bench {

std::vector<tree_entry> list_tree(const std::string& root) {
    const fs::path base = fs::u8path(root);
    if (!fs::is_directory(base)) throw std::runtime_error(root + ": not a directory");
    std::vector<tree_entry> entries;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status does not follow links, so a link to a file is seen as a link and ends in
        // the throw below.
        const fs::file_status status = it->symlink_status();
        tree_entry e;
        e.path = it->path().lexically_relative(base).generic_u8string();
        // The launcher's own marks in a directory it made are none of the
        // application's files.
        if (e.path == ".morvel-run" || e.path == ".morvel-complete") continue;
        if (fs::is_directory(status)) {
            e.is_directory = true;
        } else if (fs::is_regular_file(status)) {
            e.size = static_cast<std::uint64_t>(it->file_size());
        } else {
            throw std::runtime_error(it->path().u8string() + ": neither a file nor a directory");
        }
        entries.push_back(std::move(e));
    }
    // std::string compares bytes as unsigned values: "a" sorts before "a-b" and that before "a/c",
    // because '-' is 0x2D and '/' is 0x2F.
    std::sort(entries.begin(), entries.end(), [](const tree_entry& a, const tree_entry& b) { return a.path < b.path; });
    return entries;
}

std::string join(const std::string& root, const std::string& relative) {
    return (fs::u8path(root) / fs::u8path(relative)).make_preferred().u8string();
}

namespace {

// Names are UTF-8 here; Windows opens them by their wide form.
std::FILE* open_for_reading(const std::string& path) {
#ifdef _WIN32
    return _wfopen(fs::u8path(path).c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

bool read_file(const std::string& path, std::vector<unsigned char>& out, std::string& error) {
    std::FILE* f = open_for_reading(path);
    if (!f) {
        error = path + ": cannot open";
        return false;
    }
    // Sized up front: the big files would otherwise cost many reallocations.
    std::error_code ec;
    const std::uintmax_t expected = fs::file_size(fs::u8path(path), ec);
    // An unknown size counts as 0; the loop below then reads the whole file. The same loop picks
    // up bytes beyond the expected size.
    out.resize(ec ? 0 : static_cast<std::size_t>(expected));
    std::size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
    out.resize(got);
    unsigned char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    // The error flag belongs to the stream, so it must be read before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) error = path + ": read error";
    return !failed;
}

bool absent_or_empty(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    if (!fs::exists(p, ec)) return true;
    return fs::is_directory(p, ec) && fs::is_empty(p, ec);
}

bool make_parents(const std::string& path, std::string& error) {
    // Made absolute first, so that a bare name such as "out" has a parent: the current directory.
    const fs::path parent = fs::absolute(fs::u8path(path)).parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) error = parent.u8string() + ": " + ec.message();
    return !ec;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(fs::u8path(path), ec);
}

namespace {

bool hash_file(const std::string& path, std::string& hex) {
    std::FILE* f = open_for_reading(path);
    if (!f) return false;
    sha256_hasher sha;
    std::vector<unsigned char> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) sha.update(buffer.data(), n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    hex = sha.hex();
    return !failed;
}

}  // namespace

std::string tree_digest(const std::string& root, std::string* listing) {
    sha256_hasher tree;
    for (const tree_entry& e : list_tree(root)) {
        std::string line;
        if (e.is_directory) {
            line = "D " + e.path + "\n";
        } else {
            std::string hex;
            if (!hash_file(join(root, e.path), hex)) throw std::runtime_error("cannot read " + e.path);
            line = "F " + hex + " " + std::to_string(e.size) + " " + e.path + "\n";
        }
        // Appended, so text the caller already had in the listing stays.
        if (listing) *listing += line;
        tree.update(line.data(), line.size());
    }
    return tree.hex();
}

}  // namespace bench
