// Damaged payloads, faults around the run, and many runs at once: each gets
// its exact answer, nothing hangs, and nothing is left behind that should not be.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/mount.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> damaged_launchers = {
#include "damaged_launchers.inc"
};

const std::string header_message = "Error, couldn't find attached data header\\.\n";
const std::string decode_message = "Error, couldn't decode attached data\\.\n";
const std::string open_message = "Error, failed to open '[^\n]*' for writing\\.\n";

}  // namespace

TEST(BadInput, EveryDamagedPayloadGetsItsExactAnswer) {
    struct expectation {
        const char* mode;
        std::uint32_t status;
        std::string out;  // regular expressions
        std::string err;
    } table[] = {
        // The header is compared byte for byte, all three of them.
        {"header-first-byte", 2, header_message, ""},
        {"header-second-byte", 2, header_message, ""},
        {"header-third-byte", 2, header_message, ""},
        {"header-lower-case", 2, header_message, ""},
        {"header-rotated", 2, header_message, ""},
        // A frame that ends before its last block, wherever it ends, or holds
        // a block no decoder may take.
        {"frame-missing", 2, decode_message, ""},
        {"frame-cut-after-header", 2, decode_message, ""},
        {"frame-cut-after-block-header", 2, decode_message, ""},
        {"frame-cut-in-half", 2, decode_message, ""},
        {"frame-cut-near-end", 2, decode_message, ""},
        {"reserved-block-type", 2, decode_message, ""},
        // What follows the frame is never read.
        {"trailer-damaged", 0, "(.|\n)*done=0\n", ""},
        // A record longer than the stream: the read past the frame meets the
        // padding and the trailer, which are no frame.
        {"size-past-stream", 2, decode_message, ""},
        // A zero unit where a name starts is the end marker: the rest is never read.
        {"empty-name-then-garbage", 0, "(.|\n)*done=0\n", ""},
        {"file-where-directory-is", 2, "", open_message},
        {"directory-where-file-is", 2, "", open_message},
        {"deep-nesting", 0, "(.|\n)*done=0\n", ""},
        {"name-of-1024-units", 70, "Error, couldn't unpack attached data \\(a name or path in it is too long\\)\\.\n",
         ""},
        // The frame's checksum catches what a stored block cannot.
        {"stored-byte-flipped", 2, decode_message, ""},
        // Frames decoded side by side unpack the same application.
        {"many-small-frames", 0, "(.|\n)*done=0\n", ""},
    };
    for (const auto& e : table) {
        run_result run = run_process(fs::path(damaged_launchers.at(e.mode)).make_preferred(), {});
        EXPECT_EQ(run.status, e.status) << e.mode << ": " << run.out << run.err;
        EXPECT_TRUE(std::regex_match(run.out, std::regex(e.out))) << e.mode << ": " << run.out;
        EXPECT_TRUE(std::regex_match(run.err, std::regex(e.err))) << e.mode << ": " << run.err;
        // However the run ends, it leaves no directory behind.
        fs::path unpack_dir = e2e::unpack_dir_of(run.process_id);
        EXPECT_FALSE(fs::exists(unpack_dir)) << e.mode;
        if (std::string(e.mode) == "name-of-1024-units") {
            // The record that does not fit gets nothing written for it.
            EXPECT_FALSE(fs::exists(unpack_dir / std::string(200, 'n'))) << e.mode;
        }
        std::error_code ignored;
        fs::remove_all(unpack_dir, ignored);
    }
}

TEST(BadInput, ANameOf1023UnitsIsUnpacked) {
    run_result run = run_process(fs::path(damaged_launchers.at("name-of-1023-units")).make_preferred(), {});
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    EXPECT_FALSE(fs::exists(e2e::unpack_dir_of(run.process_id)));
}

TEST(Faults, AKilledChildPassesItsStatusAndTheDirectoryIsRemoved) {
    fs::path scratch = e2e::scratch("killed-child");
    fs::path running = scratch / "running";
    started_process launcher(e2e::fixture(PROBE_LAUNCHER), {
                                                               u"--touch",
                                                               running.u16string(),
                                                               u"--wait-for",
                                                               (scratch / "never").u16string(),
                                                           });
    ASSERT_TRUE(e2e::wait_for_file(running));
    std::uint32_t child = static_cast<std::uint32_t>(std::stoul(read_file(running)));
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, child);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 0xDEAD);
    CloseHandle(process);
    const std::uint32_t expected = 0xDEAD;
#else
    kill(static_cast<pid_t>(child), SIGKILL);
    const std::uint32_t expected = 128 + SIGKILL;
#endif
    run_result run = launcher.wait();
    EXPECT_EQ(run.status, expected);
    EXPECT_FALSE(fs::exists(e2e::unpack_dir_of(run.process_id)));
}

#ifndef _WIN32
// Natively the local application-data folder follows XDG_CACHE_HOME, so a
// run can be pointed at a full disk or a folder nothing can be made in.
TEST(Faults, AFullDiskIsReportedWithTheSystemsText) {
    fs::path small = e2e::scratch("full-disk");
    if (mount("morvel-test", small.c_str(), "tmpfs", 0, "size=16k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    run_options options;
    options.environment = {{"XDG_CACHE_HOME", small.string()}};
    run_result run = run_process(e2e::fixture(PROBE_LAUNCHER), {}, options);
    // The partial tree went with the failed run.
    bool left_nothing = fs::is_empty(small / "Lumen");
    umount(small.c_str());
    EXPECT_TRUE(left_nothing);
    EXPECT_EQ(run.status, 2u);
    EXPECT_TRUE(std::regex_match(
        run.err,
        std::regex("Error, couldn't unpack file to target path\\. \\(\\[Error 28\\] No space left on device\\)\n")))
        << run.err;
}

TEST(Faults, AnUnwritableCacheFolderIsReportedWithThePath) {
    run_options options;
    options.environment = {{"XDG_CACHE_HOME", "/proc/self"}};
    run_result run = run_process(e2e::fixture(PROBE_LAUNCHER), {}, options);
    EXPECT_EQ(run.status, 2u);
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("Error, couldn't create folder '/proc/self/Lumen' \\(\\[Error [0-9]+\\] [^)]+\\)\n")))
        << run.err;
}
#endif

TEST(Concurrency, SixtyFourStartsAtOnceEachHaveTheirOwnDirectory) {
    std::vector<std::unique_ptr<started_process>> runs;
    for (int i = 0; i < 64; ++i) {
        runs.push_back(std::make_unique<started_process>(
            e2e::fixture(PROBE_LAUNCHER), std::vector<std::u16string>{u"--exit", to_u16(std::to_string(i))}));
    }
    std::set<std::string> modules;
    for (int i = 0; i < 64; ++i) {
        run_result run = runs[static_cast<std::size_t>(i)]->wait();
        EXPECT_EQ(run.status, static_cast<std::uint32_t>(i)) << run.err;
        modules.insert(e2e::report_of(run.out)["module"]);
        EXPECT_FALSE(fs::exists(e2e::unpack_dir_of(run.process_id)));
    }
    EXPECT_EQ(modules.size(), 64u);
}

TEST(Concurrency, AStartFromInsideTheApplicationRunsAsAChildOfTheSameRun) {
    // The application starts the launcher again while the run is alive: the
    // new start inherits the parent's id, decides it is a child, and runs the
    // application from the same directory without unpacking.
    run_result run = run_process(e2e::fixture(PROBE_LAUNCHER), {u"--start-launcher", u"--exit", u"3"});
    auto report = e2e::report_of(run.out);
    EXPECT_EQ(run.status, 3u) << run.out << run.err;
    EXPECT_EQ(report["inner_status"], "9");
    EXPECT_EQ(report["inner_module"], report["module"]);
    EXPECT_FALSE(fs::exists(e2e::unpack_dir_of(run.process_id)));
}
