// File helpers shared by every unit test, the packer's included. They need
// nothing of the launcher, so that the packer's tests build where the packer
// builds on its own (cmake -S tools/pack).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Removes a directory tree, quietly when it is not there. A test build links
// one of two: the launcher's own delete (tests/support/test_support.cpp),
// which copes with trees deeper than MAX_PATH, or std::filesystem's
// (tests/support/standalone_delete.cpp) where the launcher is not built.
void delete_test_tree(const std::filesystem::path& path);

// A fresh, empty directory below the tests' scratch directory, removed by the
// object's destructor. A second one in the same test needs a tag of its own.
class temp_dir {
public:
    explicit temp_dir(const std::string& tag);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Creates the parent directories; a failed write fails the current test.
void write_file(const std::filesystem::path& path, std::string_view content);

// A path from UTF-8 text whatever the system's code page (std::filesystem
// takes a narrow string in the ANSI code page on Windows).
std::filesystem::path utf8_path(std::string_view utf8);
