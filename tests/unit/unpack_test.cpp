// Archive records written below the unpack directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif
#include <string>

#include "common/report.h"
#include "common/stop_flags.h"
#include "common/text.h"
#include <zstd.h>

#include "bytes.h"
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
    }

    void set_unpack_directory(const std::u16string& directory) { unpack_directory_ = directory; }

    // Unpacks an archive stream (records and end marker as given), in one
    // frame or cut into frames of frame_size decoded bytes; gives back the
    // module path it found.
    std::u16string unpack(const std::string& stream, launcher_role role = launcher_role::parent,
                          std::uint64_t frame_size = 0) {
        return unpack_blob(pack::wrap_blob(stream, {.level = 1, .frame_size = frame_size}), role);
    }

    std::u16string unpack_blob(const std::string& blob, launcher_role role = launcher_role::parent) {
        blob_ = blob;
        payload_open(&reader_, reinterpret_cast<const unsigned char*>(blob_.data()), blob_.size());
        return unpack_archive(&reader_, state_.get(), role, unpack_directory_.c_str(), &flags_);
    }

    std::size_t creations() const { return state_->folders.directories_created; }

    // A state of its own for the next unpacking; the memo's entries, which
    // the launcher keeps for the life of the process, go with the old one.
    void fresh_state() {
        for (std::size_t i = 0; i < state_->folders.memo_size; ++i) {
            std::free(const_cast<char16_t*>(state_->folders.memo[i]));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        }
        state_ = std::make_unique<unpack_state>();
    }

    temp_dir tmp_{"unpack"};
    payload_reader reader_;
    std::unique_ptr<unpack_state> state_ = std::make_unique<unpack_state>();
    fs::path unpack_dir_;
    std::u16string unpack_directory_;
    stop_flags flags_;
    std::string blob_;
};

}  // namespace

TEST_F(Unpack, WritesEveryFileByteForByte) {
    std::vector<pack::archive_record> records = {
        {u"app.dll", content_of_size(1000)},           {u"empty.txt", ""},
        {u"chunk\\exact.bin", content_of_size(32768)}, {u"chunk\\plus_one.bin", content_of_size(32769)},
        {u"chunk\\two.bin", content_of_size(65536)},   {u"deep\\er\\still\\z\u00fcrich \u03a9.txt", "non-ASCII name"},
    };
    std::u16string module_path = unpack(pack::encode_archive(records));
    for (const auto& record : records) {
        fs::path file = native_path(core_path(unpack_dir_) + u"\\" + record.name);
        EXPECT_EQ(read_file(file), record.content) << to_utf8(record.name);
    }
    EXPECT_EQ(module_path, core_path(unpack_dir_) + u"\\app.dll");
    EXPECT_FALSE(flags_.unpack_writing);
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
    EXPECT_EQ(unpack(pack::encode_archive({})), u"");
    EXPECT_FALSE(fs::exists(unpack_dir_));
}

TEST_F(Unpack, TheChildReadsOnlyTheFirstName) {
    // Nothing follows the first name: a parent would fail to read its size.
    std::string stream;
    for (char16_t unit : std::u16string(u"sub\\app.dll")) pack::detail::append_le(stream, unit, 2);
    stream += std::string(2, '\0');
    EXPECT_EQ(unpack(stream, launcher_role::child), core_path(unpack_dir_) + u"\\sub\\app.dll");
    EXPECT_FALSE(fs::exists(unpack_dir_));
}

TEST_F(Unpack, BlobsOfManyFramesUnpackByteForByteInOrder) {
    const std::vector<pack::archive_record> records = {
        {u"app.dll", content_of_size(3000)},
        {u"empty.txt", ""},
        {u"a\\b\\big.bin", content_of_size(3 * write_piece_capacity + 17)},
        {u"a\\small.txt", "small"},
        {u"app.dll", "the last record of a name wins"},
    };
    // Every frame costs an encoder of its own: tiny frames get a short archive.
    const std::vector<pack::archive_record> short_records = {{u"app.dll", "m"}, {u"empty.txt", ""}, {u"a\\s.txt", "s"}};
    // A file over more frames than are decoded at a time, yet too small to
    // wake its writer by its size alone: the frames it holds must come back.
    const std::vector<pack::archive_record> spanning = {{u"app.dll", "m"}, {u"wide.bin", content_of_size(200000)}};
    struct shape {
        const char* what;
        std::uint64_t frame_size;
        const std::vector<pack::archive_record>* records;
    } shapes[] = {
        {"one frame", 0, &records},
        {"frames of 1 byte", 1, &short_records},
        {"a cut inside the first name", 5, &short_records},
        {"a cut inside the first size field", 20, &short_records},
        {"frames smaller than a piece", 4099, &records},
        {"frames larger than a piece", 200000, &records},
        {"one file over more frames than are decoded at a time", 2048, &spanning},
    };
    for (const auto& [what, frame_size, used] : shapes) {
        SCOPED_TRACE(what);
        fs::remove_all(unpack_dir_);
        fresh_state();
        state_->writers = 3;
        state_->decoders = 3;
        std::u16string module_path = unpack(pack::encode_archive(*used), launcher_role::parent, frame_size);
        std::map<std::u16string, std::string> expected;
        for (const auto& record : *used) expected[record.name] = record.content;
        for (const auto& [name, content] : expected) {
            EXPECT_EQ(read_file(native_path(core_path(unpack_dir_) + u"\\" + name)), content) << to_utf8(name);
        }
        // Frames that record their sizes go to the frame decoders; the
        // sequential decoder is not called at all.
        EXPECT_EQ(reader_.decoder_calls == 0, frame_size != 0);
        EXPECT_EQ(module_path, core_path(unpack_dir_) + u"\\app.dll");
    }
}

TEST_F(Unpack, TheChildOfAManyFrameBlobReadsOnlyTheFirstName) {
    EXPECT_EQ(unpack(pack::encode_archive({{u"sub\\app.dll", "m"}, {u"x", "x"}}), launcher_role::child, 3),
              core_path(unpack_dir_) + u"\\sub\\app.dll");
    EXPECT_FALSE(fs::exists(unpack_dir_));
    EXPECT_GT(reader_.decoder_calls, 0u);
}

TEST(WritePool, OneWriterOnOneOrTwoProcessorsAndAtMostEight) {
    EXPECT_EQ(write_pool_writer_count(1), 1u);
    EXPECT_EQ(write_pool_writer_count(2), 1u);
    EXPECT_EQ(write_pool_writer_count(4), 3u);
    EXPECT_EQ(write_pool_writer_count(64), write_pool_max_writers);
}

// Writers start as the files need them: one for a file at a time, another
// only while every writer started has work, never more than allowed.
TEST_F(Unpack, WritersStartOnlyWhileEveryWriterHasWork) {
    fs::create_directories(unpack_dir_);
    write_pool pool;
    ASSERT_TRUE(write_pool_start(&pool, 4, &flags_));
    EXPECT_EQ(pool.writer_count, 1u);
    bool no_memory = false;
    std::vector<write_job*> open;
    std::vector<std::size_t> started;
    for (int i = 0; i < 6; ++i) {
        std::u16string path = core_path(unpack_dir_) + u"\\f" + static_cast<char16_t>(u'0' + i);
        open.push_back(write_pool_begin_file(&pool, path.c_str(), 0, false, &no_memory));
        ASSERT_NE(open.back(), nullptr);
        started.push_back(pool.writer_count);
    }
    // Each file still open keeps its writer busy.
    EXPECT_EQ(started, (std::vector<std::size_t>{1, 2, 3, 4, 4, 4}));
    for (write_job* job : open) write_pool_end_file(&pool, job);
    write_pool_finish(&pool);
    EXPECT_EQ(pool.failure, write_failure::none);
    EXPECT_EQ(std::distance(fs::directory_iterator(unpack_dir_), fs::directory_iterator()), 6);
}

using UnpackDeathTest = Unpack;

// One failure line on standard error and nothing else: no second report
// from another writer.
#ifdef _WIN32
constexpr const char* one_line = "\\S*";
#else
constexpr const char* one_line = "[^\n]*";
#endif

TEST_F(UnpackDeathTest, AWriterThatCannotCreateItsFileStopsTheUnpackWithOneReport) {
    // Many files in the way of many writers: each would fail.
    std::vector<pack::archive_record> records = {{u"app.dll", "m"}};
    for (int i = 0; i < 40; ++i) {
        std::u16string name = u"taken" + to_u16(std::to_string(i));
        fs::create_directories(unpack_dir_ / to_utf8(name));
        records.push_back({name, content_of_size(1000)});
    }
    for (std::uint64_t frame_size : {0u, 700u}) {
        EXPECT_EXIT(
            {
                state_->writers = write_pool_max_writers;
                unpack(pack::encode_archive(records), launcher_role::parent, frame_size);
            },
            ::testing::ExitedWithCode(reported_error_status),
            std::string("^Error, failed to open '") + one_line + "taken" + one_line + "' for writing\\.\n$")
            << frame_size;
    }
}

// The parent checks the frames' checksums beside the decoding, and a wrong
// one still stops the unpack in the decoder call that ends the frame, with
// the decode message (on standard output) and nothing else: whether the
// frame spans many calls (hashed on the checksum thread) or one (hashed on
// the decoding thread), and after frames without a checksum.
TEST_F(UnpackDeathTest, AFrameWhoseChecksumIsWrongStopsTheUnpackWithTheDecodeMessage) {
    const std::string large = pack::encode_archive(
        {{u"app.dll", "m"}, {u"big.bin", content_of_size(20 * payload_output_capacity + 5)}, {u"small.txt", "s"}});
    const std::string small = pack::encode_archive({{u"app.dll", "m"}, {u"small.txt", "s"}});
    // A frame without a checksum (and without its size, so that the frames
    // are decoded in sequence), made by zstd itself, in front of the packer's.
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 0);
    std::string unchecked(ZSTD_compressBound(small.size() - 2), '\0');
    unchecked.resize(ZSTD_compress2(encoder, unchecked.data(), unchecked.size(), small.data(), small.size() - 2));
    ZSTD_freeCCtx(encoder);
    struct shape {
        const char* what;
        std::string blob;
    } shapes[] = {
        {"a frame of many decoder calls", pack::wrap_blob(large, {.level = 1})},
        {"a frame of one decoder call", pack::wrap_blob(small, {.level = 1})},
        {"after a frame without a checksum",
         "ZPK" + unchecked + pack::wrap_blob(std::string(2, '\0'), {.level = 1}).substr(3)},
    };
    for (const auto& [what, blob] : shapes) {
        SCOPED_TRACE(what);
        // The frames follow the header back to back; the last one ends with
        // its checksum.
        std::size_t at = 3;
        for (;;) {
            std::size_t length = ZSTD_findFrameCompressedSize(blob.data() + at, blob.size() - at);
            if (ZSTD_isError(length)) break;
            at += length;
        }
        std::string damaged = blob;
        damaged[at - 1] = static_cast<char>(damaged[at - 1] ^ 0x10);
        fresh_state();
        state_->writers = 3;
        EXPECT_EQ(unpack_blob(blob), core_path(unpack_dir_) + u"\\app.dll");
        EXPECT_EXIT(unpack_blob(damaged), ::testing::ExitedWithCode(reported_error_status), "^$");
    }
}

#ifndef _WIN32
TEST_F(UnpackDeathTest, AWriteThatFailsStopsTheUnpackWithOneReport) {
    // A file size limit stands for a full disk: every write past it fails.
    std::vector<pack::archive_record> records = {{u"app.dll", "m"}};
    for (int i = 0; i < 20; ++i) records.push_back({u"f" + to_u16(std::to_string(i)), content_of_size(300000)});
    auto limit_file_size = [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    EXPECT_EXIT(
        {
            limit_file_size();
            state_->writers = write_pool_max_writers;
            unpack(pack::encode_archive(records));
        },
        ::testing::ExitedWithCode(reported_error_status),
        std::string("^Error, couldn't unpack file to target path\\. \\(\\[Error 27\\] ") + one_line + "\\)\n$");
}
#endif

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
