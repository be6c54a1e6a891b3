// The end of a run directory, while other processes may hold it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "run_directory/run_directory.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

// A start that sweeps holds a directory for a moment while it takes it away;
// the run's end must not take that for a start from within the application,
// which holds the directory while it runs and keeps it.
TEST(RunDirectoryRemoval, AMomentaryHoldDoesNotKeepTheDirectoryALastingOneDoes) {
    temp_dir scratch("run-removal");
    fs::path run = scratch.path() / "run";
    std::u16string path = core_path(run);
    for (bool lasting : {false, true}) {
        SCOPED_TRACE(lasting ? "a lasting hold" : "a momentary hold");
        fs::create_directories(run / "sub");
        write_file(run / "sub" / "file", "x");
        platform_directory_hold* other = platform_hold_directory(path.c_str());
        ASSERT_NE(other, nullptr);
        std::thread releaser;
        if (!lasting) {
            releaser = std::thread([other] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                platform_release_directory(other);
            });
        }
        remove_run_directory(path.c_str(), nullptr);
        if (!lasting) releaser.join();
        EXPECT_EQ(fs::exists(run), lasting);
        if (lasting) platform_release_directory(other);
        fs::remove_all(run);
    }
}
