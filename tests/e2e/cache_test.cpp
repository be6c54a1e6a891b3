// A cached build's unpack: made once, reused without writing, rebuilt when
// damaged, shared by starts at once, old versions swept, and an event during
// the first unpack leaves the cache as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "common/report.h"
#include "common/text.h"
#include "e2e_support.h"
#include "launcher/events.h"
#include "launcher/run_state.h"
#include "paths/build_values.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "run_directory/cache.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::text;
using e2e::with_temp;

// Starts packaged launchers as real processes, each test in a fresh temp folder, and judges them
// by what lies below temp/Cached and by the probe's own report. A plain start runs to its end with
// a chosen exit status. Where a launcher must stay alive, a touched file says that it runs and a
// "go" file lets it end, so the order between processes is fixed by files and not by sleeps. One
// test instead calls the unpack and the event handler inside this process, and for that it swaps
// the global build values.
const std::string module_name = "probe" MODULE_SUFFIX;
const std::string library_name = "probe_lib" MODULE_SUFFIX;
// A cache directory without this file counts as damaged, however whole its other files are.
const std::string marker = ".morvel-complete";

// Directory iteration has no promised order, so the names are sorted to let callers compare whole
// lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The one directory that the cached launchers made below temp.
fs::path only_directory(const fs::path& temp) {
    std::vector<std::string> names = names_in(temp / "Cached");
    // Not fatal, so the caller still gets a path: an empty one if there is no directory, the first
    // by name if there are several. The count also catches a private unpack that a start left
    // beside the finished cache.
    EXPECT_EQ(names.size(), 1u) << testing::PrintToString(names);
    return names.empty() ? fs::path() : temp / "Cached" / names[0];
}

void expect_complete(const fs::path& directory) {
    for (const std::string& name : {module_name, library_name}) {
        // Compares whole contents with the folder the application was packed from. Extra files in
        // the cache would not be noticed here.
        EXPECT_EQ(read_file(directory / name), read_file(fs::path(PROBE_APP_DIR) / name)) << name;
    }
    // The marker is UTF-16 text, so each letter is followed by a zero byte: 6 letters, 12 bytes.
    // The length is passed because the literal would otherwise end at its first zero. rfind from
    // position 0 that gives 0 means "starts with".
    EXPECT_EQ(read_file(directory / marker).rfind(std::string("m\0o\0r\0v\0e\0l\0", 12), 0), 0u);
}

// Keyed by full path, so comparing two of these maps also shows files that were added or removed,
// not just rewritten ones.
std::map<std::string, fs::file_time_type> write_times(const fs::path& directory) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        times[entry.path().string()] = entry.last_write_time();
    return times;
}

// Waits (bounded, a hang guard) until the condition holds.
bool eventually(const std::function<bool()>& condition) {
    // Only the sleeps are counted: 2000 rounds of 10 ms, so at least 20 seconds and longer if the
    // condition itself is slow.
    for (int waited = 0; waited < 20000; waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look, for a condition that came true during the last sleep.
    return condition();
}

// Returns after the launcher has ended. Callers pass a different status for each start, so the
// right one coming back shows that the application ran in this very start.
run_result run_cached(const fs::path& temp, const char* launcher, const char16_t* status) {
    return run_process(e2e::fixture(launcher), {u"--exit", status}, with_temp(temp));
}

}  // namespace

TEST(Cache, AColdStartUnpacksOnceAndAWarmStartWritesNothing) {
    fs::path temp = e2e::scratch("cache-cold-warm");
    run_result cold = run_cached(temp, CACHED_LAUNCHER, u"3");
    EXPECT_EQ(cold.status, 3u) << cold.out << cold.err;
    fs::path directory = only_directory(temp);
    // The whole name must match, so a directory still carrying an ".unpacking-" suffix fails here.
    EXPECT_TRUE(std::regex_match(directory.filename().string(), std::regex("1\\.1\\.33\\.0-[0-9a-f]{16}")))
        << directory;
    expect_complete(directory);
    // Taken once the cold start has ended, when it can no longer write.
    auto times = write_times(directory);

    run_result warm = run_cached(temp, CACHED_LAUNCHER, u"4");
    EXPECT_EQ(warm.status, 4u) << warm.out << warm.err;
    // Compares the files themselves and not the spelling of their paths, which may differ between
    // the report and the test.
    EXPECT_TRUE(fs::equivalent(e2e::report_of(warm.out)["module"], directory / module_name));
    EXPECT_EQ(write_times(directory), times) << "a warm start wrote into the cache";
    EXPECT_EQ(only_directory(temp), directory);
}

TEST(Cache, ManyColdStartsAtOnceAllRunAndLeaveOneTree) {
    fs::path temp = e2e::scratch("cache-concurrent");
    std::vector<std::unique_ptr<started_process>> starts;
    // All sixteen are started before the first is waited for, so their unpacks can overlap. Each
    // gets its own number as exit status: start 5 must end with 5 and report done=5, which shows
    // any mix-up between them.
    for (int i = 0; i < 16; ++i) {
        starts.push_back(std::make_unique<started_process>(
            e2e::fixture(CACHED_LAUNCHER), std::vector<std::u16string>{u"--exit", to_u16(std::to_string(i))},
            with_temp(temp)));
    }
    for (int i = 0; i < 16; ++i) {
        run_result run = starts[static_cast<std::size_t>(i)]->wait();
        EXPECT_EQ(run.status, static_cast<std::uint32_t>(i)) << run.out << run.err;
        EXPECT_EQ(e2e::report_of(run.out)["done"], std::to_string(i));
    }
    // Fails too if a start that lost the race left its own unpack behind.
    expect_complete(only_directory(temp));
}

TEST(Cache, ADamagedUnpackIsRebuilt) {
    struct damage {
        const char* what;
        void (*apply)(const fs::path& directory);
    } damages[] = {
        {"a deleted file", [](const fs::path& d) { fs::remove(d / library_name); }},
        {"a truncated file", [](const fs::path& d) { fs::resize_file(d / library_name, 10); }},
        {"a missing marker", [](const fs::path& d) { fs::remove(d / marker); }},
        {"another payload's marker",
         [](const fs::path& d) {
             std::u16string other = u"morvel-onefile cache 0000000000000000\n";
             // The marker is written as raw bytes: the text has 38 code units of two bytes, which
             // makes 76 bytes. It has the real one's form but another id, so a check for mere
             // presence would let it pass.
             write_file(d / marker, std::string(reinterpret_cast<const char*>(other.data()), other.size() * 2));
         }},
    };
    for (const damage& d : damages) {
        // The same name in every round, but scratch empties the folder, so each damage is done to
        // a newly made cache.
        fs::path temp = e2e::scratch("cache-damaged");
        run_cached(temp, CACHED_LAUNCHER, u"0");
        d.apply(only_directory(temp));
        run_result run = run_cached(temp, CACHED_LAUNCHER, u"5");
        EXPECT_EQ(run.status, 5u) << d.what << run.out << run.err;
        expect_complete(only_directory(temp));
    }
}

TEST(Cache, ADamagedUnpackThatALiveRunHoldsIsLeftAndThisStartRunsFromItsOwn) {
    fs::path temp = e2e::scratch("cache-damaged-held");
    fs::path running = temp / "running";
    fs::path go = temp / "go";
    started_process live(e2e::fixture(CACHED_LAUNCHER), {u"--touch", text(running), u"--wait-for", text(go)},
                         with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(running));
    fs::path directory = only_directory(temp);
    // Of the damages in the test above, this one touches neither the module nor the library that
    // the live run uses.
    fs::remove(directory / marker);

    run_result run = run_cached(temp, CACHED_LAUNCHER, u"6");
    EXPECT_EQ(run.status, 6u) << run.out << run.err;
    // The module's folder tells which directory this start ran from.
    fs::path used = fs::path(e2e::report_of(run.out)["module"]).parent_path();
    // A search and not a comparison, since what follows ".unpacking-" differs from start to start.
    EXPECT_NE(used.filename().string().find(directory.filename().string() + ".unpacking-"), std::string::npos) << used;
    // Also shows that the private directory went away with the run that used it.
    EXPECT_EQ(only_directory(temp), directory);
    EXPECT_TRUE(fs::exists(directory / module_name));

    write_file(go, "go");
    EXPECT_EQ(live.wait().status, 0u);
    // Once nobody holds it, the next start replaces it.
    EXPECT_EQ(run_cached(temp, CACHED_LAUNCHER, u"7").status, 7u);
    expect_complete(only_directory(temp));
}

TEST(Cache, ANewVersionSweepsOldOnesThatNobodyHoldsAndNothingElse) {
    fs::path temp = e2e::scratch("cache-versions");
    fs::path go = temp / "go";
    started_process held(e2e::fixture(CACHED_LAUNCHER), {u"--touch", text(temp / "held"), u"--wait-for", text(go)},
                         with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(temp / "held"));
    // Must come before the folders below are added, as it expects exactly one.
    fs::path held_directory = only_directory(temp);
    fs::path cached = temp / "Cached";
    // Cuts the version and its dash off the name and keeps the 16 digits of the id.
    std::string id = held_directory.filename().string().substr(std::string("1.1.33.0-").size());
    // An old version of the launcher's, unheld; a folder of that shape
    // without the marker and others of other shapes, which are not its.
    fs::copy(held_directory, cached / ("1.0.0.0-" + id));
    // Has the marker, copied with the other files, but no valid id: the marker alone must not make
    // a folder the launcher's to delete.
    fs::copy(held_directory, cached / "1.0.0.0-not-an-id");
    fs::create_directories(cached / "1.0.0.0-0123456789abcdef" / "own");
    fs::create_directories(cached / "other");
    // A killed start's private unpack (its process id is none that runs),
    // and one of a start that still runs.
    fs::create_directories(cached / ("1.1.34.0-" + id + ".unpacking-4000000001-1"));
    // Names the held launcher's process id, which is alive until "go" is written, so this folder
    // has to survive.
    std::string running_start = "1.1.34.0-" + id + ".unpacking-" + std::to_string(held.process_id()) + "-1";
    fs::create_directories(cached / running_start);

    fs::path next_running = temp / "next-running";
    started_process next(e2e::fixture(CACHED_NEXT_LAUNCHER), {u"--touch", text(next_running), u"--wait-for", text(go)},
                         with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(next_running));
    // Polled, because the sweep may not be done yet when the application reports that it runs.
    EXPECT_TRUE(eventually([&] { return !fs::exists(cached / ("1.0.0.0-" + id)); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(cached / ("1.1.34.0-" + id + ".unpacking-4000000001-1")); }));
    std::vector<std::string> expected = {
        "1.0.0.0-0123456789abcdef", "1.0.0.0-not-an-id", held_directory.filename().string(),
        "1.1.34.0-" + id,           running_start,       "other"};
    std::sort(expected.begin(), expected.end());
    // The full list, so that a folder deleted too many fails the test as much as one left over.
    EXPECT_EQ(names_in(cached), expected);
    // Both launchers wait for this one file.
    write_file(go, "go");
    EXPECT_EQ(held.wait().status, 0u);
    EXPECT_EQ(next.wait().status, 0u);

    // The one that was held goes with the next start of the new version.
    fs::remove(go);
    // Both files have to go before the next start: an old "go" would let it end at once, and an
    // old "next-running" would satisfy the wait before it runs.
    fs::remove(next_running);
    started_process again(e2e::fixture(CACHED_NEXT_LAUNCHER), {u"--touch", text(next_running), u"--wait-for", text(go)},
                          with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(next_running));
    EXPECT_TRUE(eventually([&] { return !fs::exists(held_directory); }));
    write_file(go, "go");
    EXPECT_EQ(again.wait().status, 0u);
    EXPECT_TRUE(fs::exists(cached / ("1.1.34.0-" + id) / marker));
}

TEST(Cache, AnEventDuringTheFirstUnpackLeavesTheCacheAsItWas) {
    // Called directly, as the event tests do: the unpacking thread stands for
    // the main thread and stops for good at the event.
    fs::path folder = e2e::scratch("cache-event");
    fs::path old = folder / "1.0.0.0-0000000000000001";
    write_file(old / "module.dll", "old");
    write_file(old / marker, "m");
    fs::path cache = folder / "1.1.33.0-0123456789abcdef";
    run_state* run = e2e::prepare_unpack(cache);
    run->values = test_build_values;
    run->values.cached = true;
    run->values.cache_marker = u"morvel-onefile cache 0123456789abcdef\n6 module.dll\n";
    auto* cached = new cached_unpack;
    ASSERT_TRUE(open_cached_directory(cached, &run->directory, &run->flags, &run->values));
    fs::path own = native_path(run->directory.path);
    EXPECT_EQ(own.parent_path(), folder);

    std::thread main_thread([run, cached] {
        const std::string& blob = e2e::many_files_blob();
        auto* reader = new payload_reader;
        auto* state = new unpack_state;
        payload_open(reader, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
        unpack_archive(reader, state, launcher_role::parent, run->directory.path, &run->flags);
        finish_cached_unpack(cached, &run->directory, &run->flags, &run->values);
    });
    main_thread.detach();
    ASSERT_TRUE(e2e::wait_for_file(own / "d5"));
    EXPECT_FALSE(on_console_event(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{old.filename().string()});
    EXPECT_EQ(read_file(old / "module.dll"), "old");
}

TEST(Cache, WhatTheLauncherDidNotMakeAtTheCachesPlaceIsLeftAndTheStartRunsPrivately) {
    // Never removed, never followed (a link to what a complete cache holds
    // would run a tree that the planter controls), and every start says why
    // it unpacks again; it runs all the same.
    struct plant {
        const char* name;
        void (*make)(const fs::path& directory, const fs::path& outside);
    } plants[] = {
        {"a user's folder",
         [](const fs::path& directory, const fs::path&) {
             fs::create_directories(directory);
             write_file(directory / "notes.txt", "mine");
         }},
        {"a file", [](const fs::path& directory, const fs::path&) { write_file(directory, "mine"); }},
#ifndef _WIN32
        {"a link to a complete copy",
         [](const fs::path& directory, const fs::path& outside) { fs::create_directory_symlink(outside, directory); }},
#endif
    };
    for (const auto& p : plants) {
        fs::path temp = e2e::scratch("cache-not-made-here");
        fs::path outside = e2e::scratch("cache-not-made-here-outside") / "copy";
        run_cached(temp, CACHED_LAUNCHER, u"0");
        fs::path directory = only_directory(temp);
        fs::copy(directory, outside);
        fs::remove_all(directory);
        p.make(directory, outside);
        auto before = fs::symlink_status(directory).type();
        for (const char16_t* status : {u"8", u"9"}) {
            run_result run = run_cached(temp, CACHED_LAUNCHER, status);
            EXPECT_EQ(run.status, static_cast<std::uint32_t>(std::stoul(to_utf8(status)))) << p.name << run.err;
            EXPECT_EQ(run.err, "Warning, the cache directory '" + to_utf8(directory.make_preferred().u16string()) +
                                   "' exists and was not made by this launcher; it is left as it is, and this start "
                                   "runs from a private unpack.\n")
                << p.name;
            EXPECT_EQ(fs::symlink_status(directory).type(), before) << p.name;
            // The private unpack went with its run.
            EXPECT_EQ(names_in(temp / "Cached").size(), 1u) << p.name;
        }
        EXPECT_EQ(fs::exists(outside / module_name), fs::exists(outside)) << "the link's target was touched";
    }
}

namespace {

// Whether a start finds the cache at cache complete, as values describe it;
// what it then held, or the private unpack it made instead, is given back.
bool starts_from_the_cache(const fs::path& cache, const build_values* values) {
    stop_flags flags;
    held_directory directory;
    cached_unpack cached;
    text_copy(directory.path, path_capacity, e2e::text(cache).c_str());
    platform_path_from_native(directory.path);
    // False: complete, nothing to unpack.
    bool unpacks = open_cached_directory(&cached, &directory, &flags, values);
    if (unpacks) {
        remove_run_directory(directory.path, directory.hold.exchange(nullptr));
    } else {
        platform_release_directory(directory.hold.exchange(nullptr));
    }
    return !unpacks;
}

}  // namespace

TEST(Cache, OnlyTheBuildsOwnMarkerMakesItComplete) {
    // The check reads as much of the marker file as the build's text is long,
    // whatever a text checked before it was: a shorter one first, then longer
    // ones.
    const std::u16string own = u"morvel-onefile cache 0123456789abcdef\n3 file\n5 other\n";
    struct marker_case {
        std::u16string text;
        bool complete;
    } cases[] = {
        {u"morvel-onefile cache fedcba9876543210\n", false},  // another build's
        {own, true},
        {own + u"4 more\n", false},  // a file listed that is not there
    };
    for (const auto& c : cases) {
        // Afresh each time: a start takes an incomplete one away.
        fs::path cache = e2e::scratch("cache-own-marker") / "cache";
        write_file(cache / "file", "abc");
        write_file(cache / "other", "12345");
        write_file(cache / marker, std::string(reinterpret_cast<const char*>(own.data()), own.size() * 2));
        build_values values = test_build_values;
        values.cached = true;
        values.cache_marker = c.text.c_str();
        EXPECT_EQ(starts_from_the_cache(cache, &values), c.complete) << to_utf8(c.text);
    }
}

#ifndef _WIN32
TEST(Cache, AFolderInTheTreeReplacedByALinkMakesItIncomplete) {
    // Files of the listed sizes behind a link inside the tree: the check
    // looks at every level without following it.
    fs::path temp = e2e::scratch("cache-inner-link");
    fs::path cache = temp / "cache";
    fs::path elsewhere = temp / "elsewhere";
    std::u16string listing = u"morvel-onefile cache 0123456789abcdef\n3 sub\\file\n";
    build_values values = test_build_values;
    values.cache_marker = listing.c_str();
    fs::create_directories(cache / "sub");
    fs::create_directories(elsewhere);
    write_file(cache / "sub" / "file", "abc");
    write_file(elsewhere / "file", "xyz");
    write_file(cache / marker, std::string(reinterpret_cast<const char*>(listing.data()), listing.size() * 2));

    EXPECT_TRUE(starts_from_the_cache(cache, &values)) << "complete as made";

    fs::remove_all(cache / "sub");
    fs::create_directory_symlink(elsewhere, cache / "sub");
    EXPECT_FALSE(starts_from_the_cache(cache, &values)) << "a link inside counts as damage";
    EXPECT_EQ(read_file(elsewhere / "file"), "xyz");
}

TEST(Cache, ALinkAtAnyFolderOfALargeTreeMakesItIncomplete) {
    // The tree's folders are each looked at once, the files in runs side by
    // side: a link is found wherever it stands, also where its name begins
    // like a folder already looked at, and in the last run of many.
    struct layout {
        const char* what;
        std::vector<std::string> files;
        std::string linked;  // the folder replaced by a link
    };
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) many.push_back("lib/part" + std::to_string(i / 100) + "/f" + std::to_string(i));
    const layout layouts[] = {
        {"a name that begins like a folder looked at", {"a/b/one", "a/bc/two"}, "a/bc"},
        {"a folder whose name begins the one looked at", {"ab/one", "a/two"}, "a"},
        {"a sibling of a folder looked at", {"a/b/one", "a/c/two", "d"}, "a/c"},
        {"a folder above others", {"x/y/z/one", "x/two"}, "x/y"},
        {"the last run of many files", many, "lib/part2"},
    };
    for (const layout& each : layouts) {
        SCOPED_TRACE(each.what);
        fs::path temp = e2e::scratch("cache-link-anywhere");
        fs::path cache = temp / "cache";
        fs::path elsewhere = temp / "elsewhere";
        std::u16string listing = u"morvel-onefile cache 0123456789abcdef\n";
        for (const std::string& file : each.files) {
            fs::create_directories((cache / file).parent_path());
            write_file(cache / file, "abc");
            listing += u"3 " + std::u16string(file.begin(), file.end()) + u"\n";
        }
        build_values values = test_build_values;
        values.cache_marker = listing.c_str();
        write_file(cache / marker, std::string(reinterpret_cast<const char*>(listing.data()), listing.size() * 2));

        EXPECT_TRUE(starts_from_the_cache(cache, &values)) << "complete as made";

        // The same files, of the same sizes, behind the link.
        fs::rename(cache / each.linked, elsewhere);
        fs::create_directory_symlink(elsewhere, cache / each.linked);
        EXPECT_FALSE(starts_from_the_cache(cache, &values)) << "a link inside counts as damage";
        EXPECT_TRUE(fs::is_directory(elsewhere)) << "never followed";
    }
}
#endif
