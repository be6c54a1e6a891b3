/*
 * Gives tests a scratch directory named after the running test, plus whole-file reading and
 * writing in binary mode, so that line ends stay as they are.
 */
#include "support/test_files.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

temp_dir::temp_dir(const std::string& tag) {
    // Named after the test, not at random: a death test on Windows runs the
    // test again in a new process, which must find the same directory.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "morvel-" + tag;
    if (test != nullptr) name += std::string("-") + test->test_suite_name() + "-" + test->name();
    path_ = utf8_path(MORVEL_TEST_TMP) / utf8_path(name);
    // Clears what an interrupted earlier run may have left under the same name.
    delete_test_tree(path_);
    std::filesystem::create_directories(path_);
}

temp_dir::~temp_dir() { delete_test_tree(path_); }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened gives an empty string, not an error.
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Checked after close(), which flushes, so that a late write error counts too.
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::filesystem::path utf8_path(std::string_view utf8) {
#if defined(__cpp_char8_t)
    // From C++20 on, a char8_t string marks the text as UTF-8 and u8path is deprecated.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::u8path(utf8.begin(), utf8.end());
#endif
}
