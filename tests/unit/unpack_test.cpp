// Archive records written below the unpack directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/report.h"
#include "common/text.h"
#include "launcher/run_state.h"
#include "pack.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace pack = morvel::pack;

std::string content_of_size(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        unpack_dir_ = tmp_.path() / "run";
        set_unpack_directory(core_path(unpack_dir_));
        g_run.main_module_path[0] = 0;
    }

    static void set_unpack_directory(const std::u16string& directory) {
        text_copy(g_run.unpack_directory, path_capacity, directory.c_str());
    }

    // Unpacks an archive stream (records and end marker as given).
    void unpack(const std::string& stream, launcher_role role = launcher_role::parent) {
        blob_ = pack::wrap_blob(stream, {.level = 1});
        payload_open(&reader_, reinterpret_cast<const unsigned char*>(blob_.data()), blob_.size());
        unpack_archive(&reader_, state_.get(), role);
    }

    std::size_t creations() const { return state_->directories_created; }

    temp_dir tmp_{"unpack"};
    payload_reader reader_;
    std::unique_ptr<unpack_state> state_ = std::make_unique<unpack_state>();
    fs::path unpack_dir_;
    std::string blob_;
};

}  // namespace

TEST_F(Unpack, WritesEveryFileByteForByte) {
    std::vector<pack::Record> records = {
        {u"app.dll", content_of_size(1000)},
        {u"empty.txt", ""},
        {u"chunk\\exact.bin", content_of_size(32768)},
        {u"chunk\\plus_one.bin", content_of_size(32769)},
        {u"chunk\\two.bin", content_of_size(65536)},
        {u"deep\\er\\still\\z\u00fcrich \u03a9.txt", "non-ASCII name"},
    };
    unpack(pack::encode_archive(records));
    for (const auto& record : records) {
        fs::path file = native_path(core_path(unpack_dir_) + u"\\" + record.name);
        EXPECT_EQ(read_file(file), record.content) << to_utf8(record.name);
    }
    EXPECT_EQ(std::u16string(g_run.main_module_path), core_path(unpack_dir_) + u"\\app.dll");
    EXPECT_FALSE(g_run.unpack_writing);
}

TEST_F(Unpack, MakesEachDirectoryOnceAndNoneForAKnownOne) {
    fs::create_directories(unpack_dir_);
    std::size_t before = creations();
    unpack(pack::encode_archive({{u"a\\b\\first.txt", "1"}, {u"a\\b\\second.txt", "2"}}));
    // Both below the unpack directory: a and a\b, each once; the second file
    // is a memo hit.
    EXPECT_EQ(creations() - before, 2u);
    EXPECT_EQ(read_file(unpack_dir_ / "a" / "b" / "second.txt"), "2");

    before = creations();
    g_run.main_module_path[0] = 0;
    unpack(pack::encode_archive({{u"a\\b\\third.txt", "3"}}));
    EXPECT_EQ(creations() - before, 0u);
}

TEST_F(Unpack, AName511LevelsDeepMakesEveryLevelOnce) {
    // 1023 units, the longest name: the directories are made in a loop, so
    // the depth costs no stack.
    std::u16string name;
    for (int i = 0; i < 511; ++i) name += u"a\\";
    name += u"f";
    ASSERT_EQ(name.size(), 1023u);
    fs::create_directories(unpack_dir_);
    std::size_t before = creations();
    unpack(pack::encode_archive({{u"m.dll", "m"}, {name, "deep"}}));
    EXPECT_EQ(creations() - before, 511u);
    EXPECT_EQ(read_file(native_path(core_path(unpack_dir_) + u"\\" + name)), "deep");
}

TEST_F(Unpack, OverwritesAnExistingFile) {
    write_file(unpack_dir_ / "m.dll", std::string(5000, 'x'));
    unpack(pack::encode_archive({{u"m.dll", "short"}}));
    EXPECT_EQ(read_file(unpack_dir_ / "m.dll"), "short");
}

TEST_F(Unpack, AnEmptyArchiveWritesNothing) {
    unpack(pack::encode_archive({}));
    EXPECT_FALSE(fs::exists(unpack_dir_));
    EXPECT_EQ(g_run.main_module_path[0], 0);
}

TEST_F(Unpack, TheChildReadsOnlyTheFirstName) {
    // Nothing follows the first name: a parent would fail to read its size.
    std::string stream;
    for (char16_t unit : std::u16string(u"sub\\app.dll")) {
        stream += static_cast<char>(unit & 0xFF);
        stream += static_cast<char>(unit >> 8);
    }
    stream += std::string(2, '\0');
    unpack(stream, launcher_role::child);
    EXPECT_EQ(std::u16string(g_run.main_module_path), core_path(unpack_dir_) + u"\\sub\\app.dll");
    EXPECT_FALSE(fs::exists(unpack_dir_));
}

using UnpackDeathTest = Unpack;

TEST_F(UnpackDeathTest, NamesAndPathsThatDoNotFitEndTheRunWithNothingWritten) {
    const std::u16string dir = core_path(unpack_dir_);
    // 1023 units of name fit; 1024 do not.
    std::u16string name_1023 = u"n\\" + std::u16string(1021, u'x');
    std::u16string name_1024 = name_1023 + u"x";
    EXPECT_EXIT(unpack(pack::encode_archive({{u"m.dll", "m"}, {name_1024, "x"}})),
                ::testing::ExitedWithCode(immediate_termination_status), "");
    EXPECT_FALSE(fs::exists(unpack_dir_ / "n"));
    EXPECT_EQ(read_file(unpack_dir_ / "m.dll"), "m");

    // A full path of 4095 units fits (the system then refuses the overlong
    // component: a reported error); one of 4096 ends the run at once.
    for (std::size_t full : {4095u, 4096u}) {
        set_unpack_directory(dir + std::u16string(full - 1 - name_1023.size() - dir.size(), u'p'));
        EXPECT_EXIT(unpack(pack::encode_archive({{name_1023, "x"}})),
                    ::testing::ExitedWithCode(full == 4095 ? reported_error_status : immediate_termination_status),
                    full == 4095 ? "Error, failed to open" : "")
            << full;
    }
    set_unpack_directory(dir);
}

TEST_F(UnpackDeathTest, AFileThatCannotBeCreatedIsReportedWithItsPath) {
    fs::create_directories(unpack_dir_ / "taken");
    EXPECT_EXIT(unpack(pack::encode_archive({{u"taken", "a directory is in the way"}})),
                ::testing::ExitedWithCode(reported_error_status), "Error, failed to open '.*taken' for writing\\.\n");
}
