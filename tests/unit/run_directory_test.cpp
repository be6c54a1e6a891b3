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

// Held from the moment it exists: nobody can take it away before its run
// lets it go, also while it moves into place; a take never touches what is
// not a directory, and a tombstone's name in use is said so.
TEST(RunDirectoryMaking, ADirectoryIsHeldFromItsMakingAndThroughItsMove) {
    temp_dir scratch("run-making");
    std::u16string made = core_path(scratch.path() / "made");
    std::u16string moved = core_path(scratch.path() / "moved");
    std::u16string tombstone = core_path(scratch.path() / "tombstone");
    for (bool will_move : {false, true}) {
        SCOPED_TRACE(will_move ? "made to move" : "made in place");
        platform_directory_result result = platform_directory_result::failed;
        platform_directory_hold* hold = platform_create_held_directory(made.c_str(), will_move, &result);
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(result, platform_directory_result::created);
        EXPECT_EQ(platform_take_directory(made.c_str(), tombstone.c_str()), platform_take_result::held);
        platform_directory_result again = platform_directory_result::created;
        EXPECT_EQ(platform_create_held_directory(made.c_str(), will_move, &again), nullptr);
        EXPECT_EQ(again, platform_directory_result::already_exists);
        const std::u16string& now = will_move ? moved : made;
        if (will_move) {
            ASSERT_EQ(platform_move_held_directory(hold, made.c_str(), moved.c_str()), platform_move_result::moved);
            EXPECT_EQ(platform_take_directory(moved.c_str(), tombstone.c_str()), platform_take_result::held);
            // Others may hold it beside this run once it is in place.
            platform_directory_hold* other = platform_hold_directory(moved.c_str());
            EXPECT_NE(other, nullptr);
            platform_release_directory(other);
        }
        platform_release_directory(hold);
        fs::create_directories(scratch.path() / "tombstone");
        EXPECT_EQ(platform_take_directory(now.c_str(), tombstone.c_str()), platform_take_result::name_in_use);
        fs::remove(scratch.path() / "tombstone");
        EXPECT_EQ(platform_take_directory(now.c_str(), tombstone.c_str()), platform_take_result::taken);
        fs::remove_all(scratch.path() / "tombstone");
    }
    write_file(scratch.path() / "a-file", "x");
    std::u16string file = core_path(scratch.path() / "a-file");
    EXPECT_EQ(platform_take_directory(file.c_str(), tombstone.c_str()), platform_take_result::not_ours);
    EXPECT_TRUE(fs::exists(scratch.path() / "a-file"));
}
