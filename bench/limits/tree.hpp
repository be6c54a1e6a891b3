// Untimed helpers shared by the limit tools: walking a tree in a stable order
// and reading files whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct tree_entry {
    std::string path;  // relative, '/'-separated, UTF-8
    bool is_directory = false;
    std::uint64_t size = 0;
};

// Every directory and regular file below `root`, sorted by path as bytes, so
// a directory always comes before what it holds. Throws std::runtime_error on
// anything else (links, devices), which no application payload should hold.
std::vector<tree_entry> list_tree(const std::string& root);

// Joins a root and a relative '/'-path into a path the OS accepts.
std::string join(const std::string& root, const std::string& relative);

bool read_file(const std::string& path, std::vector<unsigned char>& out, std::string& error);

// True if `path` does not exist or is an empty directory.
bool absent_or_empty(const std::string& path);

// Creates the directories above `path` that are missing, not `path` itself.
bool make_parents(const std::string& path, std::string& error);

void remove_tree(const std::string& path);

// The tree's hash as tree_hash prints it: SHA-256 over one line per entry in
// list_tree order, "D <path>" or "F <sha256> <size> <path>". Each line goes to
// `listing` too when it is given. Throws std::runtime_error when a file cannot
// be read.
std::string tree_digest(const std::string& root, std::string* listing = nullptr);

}  // namespace bench
