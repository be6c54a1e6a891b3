// The run directory as a hostile or unlucky user meets it: planted folders
// and links, reused process ids, killed launchers, many starts at once, a
// start from within the application, signals. Nothing is left behind,
// nothing of a live run is lost, nothing is written outside the directory.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "support/test_support.h"

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include "platform/win32/win32_security.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using e2e::text;
using e2e::with_temp;

// The file must already hold a decimal number, since std::stoul throws on anything else. The tests
// therefore wait for the file with wait_for_file before they read an id from it.
std::uint32_t process_id_in(const fs::path& file) { return static_cast<std::uint32_t>(std::stoul(read_file(file))); }

// Whether the process ends within the time (a hang guard, generous).
bool ends_within(std::uint32_t process_id, int timeout_ms) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    // No handle to be had is taken to mean that the process has already gone.
    if (process == nullptr) return true;
    // A process handle becomes signalled when the process ends. Running out of time gives
    // WAIT_TIMEOUT instead, and so false.
    bool ended = WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    // A process whose parent has gone may stay a zombie here for a while:
    // that has ended too.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // Signal 0 delivers nothing and only asks whether the id still exists.
        if (kill(static_cast<pid_t>(process_id), 0) != 0) return true;
        std::string stat = read_file("/proc/" + std::to_string(process_id) + "/stat");
        // The name in parentheses may itself hold spaces and parentheses, so the last one counts.
        // In "42 (a) b) Z 1" it stands at index 8 and the state letter at index 10.
        std::size_t close = stat.rfind(')');
        // The npos test has to come first: npos + 2 would wrap round to 1 and read a character of
        // the process id.
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the sleeps are counted, so 10000 means up to 1000 polls and somewhat more than ten
    // seconds of real time.
    return false;
#endif
}

// Ends the launcher with no chance to clean up after itself, and returns once it has been waited
// for, so a caller can look at what it left behind.
void kill_hard(started_process& launcher) {
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, launcher.process_id());
    TerminateProcess(process, 1);
    // TerminateProcess only starts the ending. Without this wait the launcher could still hold
    // files when the test goes on.
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
#else
    // SIGKILL cannot be caught, so no handler of the launcher's gets to remove the run directory.
    launcher.send_signal(SIGKILL);
#endif
    launcher.wait();
}

// The two literals are joined by the compiler, so MODULE_SUFFIX has to be a string literal.
const std::string module_name = "probe" MODULE_SUFFIX;

// What a launcher leaves in every directory it makes, as an earlier run of
// it would have.
void mark_as_launchers(const fs::path& directory) {
    std::string bytes;
    // Each character is followed by a zero byte, which for this plain ASCII text is UTF-16 in
    // little-endian order: 'm' becomes 6D 00. The braces matter, because with parentheses
    // std::string would take c as a length.
    for (char c : std::string("morvel-onefile run directory\n")) bytes += std::string{c, '\0'};
    // The mark lies directly in the run directory, which the callers create beforehand.
    write_file(directory / ".morvel-run", bytes);
}

}  // namespace

// Plants a marked directory with old contents, then holds a run open in the middle to look at what
// the launcher made of it.
TEST(RunDirectory, AnOldDirectoryOfTheSameNameIsReplacedByAFreshOne) {
    // A reused process id meets the directory of an old run: nobody holds
    // it, so it is stale, and the run unpacks into a fresh one.
    fs::path temp = e2e::scratch("reused-name");
    fs::path directory = temp / "Fixed" / "run";
    fs::create_directories(directory / "sub");
    // The mark makes this a stale directory of the launcher's. Without it the launcher would
    // refuse the name with status 2, as the next test shows.
    mark_as_launchers(directory);
    write_file(directory / module_name, "not the module");
    write_file(directory / "sub" / "left-by-the-old-run", "old");
    fs::path running = temp / "running";
    fs::path go = temp / "go";
    // The application reports through "running" that it is up and then waits for "go", so the
    // checks in between see the directory of a live run.
    started_process launcher(e2e::fixture(FIXED_LAUNCHER), {u"--touch", text(running), u"--wait-for", text(go)},
                             with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(running));
    EXPECT_TRUE(fs::exists(directory / module_name));
    // The old subfolder must be gone: unpacking over the old contents would have left it there.
    EXPECT_FALSE(fs::exists(directory / "sub"));
    write_file(go, "go");
    run_result run = launcher.wait();
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    EXPECT_FALSE(fs::exists(directory));
}

// Each plant goes to the directory's name before the launcher starts. Afterwards the plant, the
// folder outside and the parent folder are all compared with what they were.
TEST(RunDirectory, WhatTheLauncherDidNotMakeAtTheDirectorysNameIsLeftAsItIs) {
    // A user's folder, a file or a link where the template points (a
    // template that names a user's folder, or a planted entry): never
    // removed, never followed, and the run says why it stops.
    struct plant {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Only the link
        // plant uses the folder outside.
        void (*make)(const fs::path& directory, const fs::path& outside);
    } plants[] = {
        {"a user's folder",
         [](const fs::path& directory, const fs::path&) {
             fs::create_directories(directory);
             write_file(directory / "thesis.txt", "years of work");
         }},
        {"an empty folder", [](const fs::path& directory, const fs::path&) { fs::create_directories(directory); }},
        {"a file", [](const fs::path& directory, const fs::path&) { write_file(directory, "mine"); }},
#ifndef _WIN32  // Wine makes no links
        {"a link to a folder",
         [](const fs::path& directory, const fs::path& outside) { fs::create_directory_symlink(outside, directory); }},
#endif
    };
    for (const auto& p : plants) {
        fs::path temp = e2e::scratch("not-made-here");
        fs::path outside = e2e::scratch("not-made-here-outside");
        write_file(outside / "precious", "keep me");
        // The error message is compared character by character below, so the path needs the
        // platform's own separators throughout.
        fs::path directory = (temp / "Fixed" / "run").make_preferred();
        // Only the parent is made here. The last name is left free for the plant, which may be a
        // file or a link.
        fs::create_directories(directory.parent_path());
        p.make(directory, outside);
        // symlink_status looks at the entry itself, so a link that had been replaced by a folder
        // would show as a change of type.
        auto before = fs::symlink_status(directory).type();
        run_result run = run_process(e2e::fixture(FIXED_LAUNCHER), {}, with_temp(temp));
        EXPECT_EQ(run.status, 2u) << p.name;
        EXPECT_EQ(run.err, "Error, the unpack directory '" + to_utf8(directory.u16string()) +
                               "' exists and was not made by this launcher; it is left as it is.\n")
            << p.name;
        EXPECT_EQ(fs::symlink_status(directory).type(), before) << p.name;
        // A link is left out here, as looking through it would search the folder outside. The
        // count of entries there covers that case.
        if (fs::is_directory(fs::symlink_status(directory))) {
            EXPECT_FALSE(fs::exists(directory / module_name)) << p.name;
        }
        EXPECT_EQ(read_file(outside / "precious"), "keep me") << p.name;
        // Counts the entries: "precious" alone makes 1, and anything unpacked through the link
        // would make it more.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << p.name;
        // Nothing of the launcher's beside it either.
        EXPECT_EQ(std::distance(fs::directory_iterator(directory.parent_path()), fs::directory_iterator()), 1)
            << p.name;
    }
}

// Two starts compete for one fixed name: the second has to give up without disturbing the first,
// which then ends normally and removes the directory.
TEST(RunDirectory, ADirectoryThatALiveRunHoldsIsNeverTaken) {
    fs::path temp = e2e::scratch("held-name");
    fs::path directory = (temp / "Fixed" / "run").make_preferred();
    fs::path running = temp / "running";
    fs::path go = temp / "go";
    started_process first(e2e::fixture(FIXED_LAUNCHER), {u"--touch", text(running), u"--wait-for", text(go)},
                          with_temp(temp));
    // The first run must hold the directory before the second starts, or the second could be the
    // one to get it.
    ASSERT_TRUE(e2e::wait_for_file(running));
    // Had the application run, the status would be 4. The 2 expected below shows that the launcher
    // stopped before that.
    run_result second = run_process(e2e::fixture(FIXED_LAUNCHER), {u"--exit", u"4"}, with_temp(temp));
    EXPECT_EQ(second.status, 2u);
    EXPECT_EQ(second.err,
              "Error, the unpack directory '" + to_utf8(directory.u16string()) + "' is in use by another process.\n");
    EXPECT_TRUE(fs::exists(directory / module_name));
    write_file(go, "go");
    run_result run = first.wait();
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    EXPECT_FALSE(fs::exists(directory));
}

// Covers both halves of a hard kill: the application must not live on, and the directory that
// nobody could remove must go with the next start.
TEST(RunDirectory, AKilledLauncherTakesTheApplicationWithItAndTheNextStartSweeps) {
    fs::path temp = e2e::scratch("killed-parent");
    fs::path running = temp / "running";
    // make_unique cannot deduce a type from a braced list, so the vector of arguments is spelled
    // out.
    auto launcher = std::make_unique<started_process>(
        e2e::fixture(TEMP_LAUNCHER),
        std::vector<std::u16string>{u"--touch", text(running), u"--wait-for", text(temp / "never")}, with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(running));
    std::uint32_t parent = launcher->process_id();
    std::uint32_t application = process_id_in(running);
    // The directory is named after the launcher's process id, not the application's: launcher 4321
    // gives ".run4321".
    fs::path left = temp / "Lumen" / (".run" + std::to_string(parent));
    kill_hard(*launcher);
    // This has to come before the next start, because a directory still in use would not be swept.
    EXPECT_TRUE(ends_within(application, 10000)) << "the application outlived its launcher";
    // Shows that there is something to sweep. If the directory were already gone, the check after
    // the next start would prove nothing.
    EXPECT_TRUE(fs::exists(left / module_name));

    run_result next = run_process(e2e::fixture(TEMP_LAUNCHER), {u"--exit", u"6"}, with_temp(temp));
    EXPECT_EQ(next.status, 6u) << next.out << next.err;
    EXPECT_FALSE(fs::exists(left));
    // Empty means that the second run removed its own directory as well as the one it found.
    EXPECT_TRUE(fs::is_empty(temp / "Lumen"));
}

// Puts entries of many shapes beside a live run, lets 64 starts sweep at the same time, and then
// compares each entry with its row in the table.
TEST(RunDirectory, ALiveRunSurvivesManyStartsThatAllSweep) {
    fs::path temp = e2e::scratch("sweeping-starts");
    fs::path lumen = temp / "Lumen";
    // Stale entries of the template's shape go; everything else stays.
    // A plain name counts only with the launcher's mark; a name with the
    // launcher's endings (a tombstone, a private unpack or a directory on
    // its way into place, whose start has ended) is its own.
    struct entry {
        const char* name;
        bool directory;
        bool marked;
        bool swept;
    } entries[] = {
        {".run4000000001", true, true, true},
        {".run4000000002", true, false, false},  // a user's own folder of that shape
        {".run7.deleting-12-3", true, false, true},
        {".run8.unpacking-4000000003-1.deleting-9-2", true, false, true},
        {".run9.making-4000000004-5", true, false, true},
        {".run", true, true, false},
        {".run12x", true, true, false},
        {".runabc", true, true, false},
        {"other", true, true, false},
        {".run77", false, false, false},  // a file of that name is none of the launcher's
    };
    for (const auto& e : entries) {
        if (e.directory) {
            // A nested folder with a file in it means that the sweep has to delete a whole tree,
            // not just an empty directory.
            fs::create_directories(lumen / e.name / "inside");
            write_file(lumen / e.name / "inside" / "file", "x");
            // The mark goes to the top of the entry and not into "inside".
            if (e.marked) mark_as_launchers(lumen / e.name);
        } else {
            fs::create_directories(lumen);
            write_file(lumen / e.name, "x");
        }
    }
    fs::path running = temp / "running";
    fs::path go = temp / "go";
    started_process live(e2e::fixture(TEMP_LAUNCHER), {u"--touch", text(running), u"--wait-for", text(go)},
                         with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(running));
    fs::path live_directory = lumen / (".run" + std::to_string(live.process_id()));
    std::vector<std::unique_ptr<started_process>> starts;
    // All of them are started before any is waited for, so that their sweeps can overlap with each
    // other and with the live run.
    for (int i = 0; i < 64; ++i) {
        starts.push_back(std::make_unique<started_process>(
            e2e::fixture(TEMP_LAUNCHER), std::vector<std::u16string>{u"--exit", to_u16(std::to_string(i))},
            with_temp(temp)));
    }
    for (int i = 0; i < 64; ++i) {
        run_result run = starts[static_cast<std::size_t>(i)]->wait();
        // Each start was told to exit with its own number, 0 to 63, so a failed or mixed-up run
        // shows as a wrong status.
        EXPECT_EQ(run.status, static_cast<std::uint32_t>(i)) << run.out << run.err;
    }
    // Checked while the live run still waits for "go": none of the sweeps may have taken its
    // module away.
    EXPECT_TRUE(fs::exists(live_directory / module_name));
    // Read only after all the starts have ended, as an entry could still be on its way out before
    // that. Marked ".run4000000001" must be gone, unmarked ".run4000000002" must remain.
    for (const auto& e : entries) EXPECT_EQ(fs::exists(lumen / e.name), !e.swept) << e.name;
    write_file(go, "go");
    run_result run = live.wait();
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    EXPECT_FALSE(fs::exists(live_directory));
}

TEST(RunDirectory, AStartFromWithinTheApplicationKeepsTheDirectoryUntilItEnds) {
    // The application starts the launcher again and ends; the inner start
    // still runs from the same directory, so the parent leaves it alone, and
    // a later start sweeps it once the inner one has ended.
    fs::path temp = e2e::scratch("inner-start");
    fs::path inner_running = temp / "inner-running";
    fs::path inner_go = temp / "inner-go";
    // The application ends once the inner start runs (alive until then, it
    // is what makes the inner start a child of its run).
    run_result outer = run_process(
        e2e::fixture(TEMP_LAUNCHER),
        {u"--start-launcher-background", text(inner_running), text(inner_go), u"--wait-for", text(inner_running)},
        with_temp(temp));
    EXPECT_EQ(outer.status, 0u) << outer.out << outer.err;
    // The directory carries the id of the outer launcher, which has already ended here.
    fs::path directory = temp / "Lumen" / (".run" + std::to_string(outer.process_id));
    ASSERT_TRUE(e2e::wait_for_file(inner_running));
    // The outer run is over, yet its directory must remain while the inner start uses it.
    EXPECT_TRUE(fs::exists(directory / module_name));
    std::uint32_t inner = process_id_in(inner_running);
    write_file(inner_go, "go");
    // The inner process was not started by this test, so it is watched by its id. It must have
    // ended before the later start, whose sweep would otherwise leave the directory.
    EXPECT_TRUE(ends_within(inner, 20000));

    run_result later = run_process(e2e::fixture(TEMP_LAUNCHER), {}, with_temp(temp));
    EXPECT_EQ(later.status, 0u) << later.out << later.err;
    EXPECT_FALSE(fs::exists(directory));
}

#ifndef _WIN32
// The test driver itself could not start a process with such a line on Windows.
TEST(Faults, AnArgumentListTooLongForTheChildIsReportedAndLeavesNothing) {
    fs::path temp = e2e::scratch("long-arguments");
    // 40 arguments of 1000 characters make 40000, beyond the 32767 that the message names, even
    // before separators are counted.
    std::vector<std::u16string> arguments(40, std::u16string(1000, u'a'));
    run_result run = run_process(e2e::fixture(TEMP_LAUNCHER), arguments, with_temp(temp));
    EXPECT_EQ(run.status, 70u);
    // This error is expected on standard output, unlike those about the directory, which the other
    // tests read from standard error.
    EXPECT_EQ(run.out, "Error, couldn't launch child (its command line would be longer than 32767 characters).\n");
    // is_empty throws if the folder does not exist, so this also shows that "Lumen" was made and
    // then cleared.
    EXPECT_TRUE(fs::is_empty(temp / "Lumen"));
}

namespace {

constexpr uid_t other_user = 65534;  // nobody

// lchown changes a link itself and not what it points to, which the link plant depends on. A
// failed ASSERT leaves only this helper, and the calling test goes on with the failure recorded.
void make_foreign(const fs::path& path) { ASSERT_EQ(lchown(path.c_str(), other_user, other_user), 0) << path; }

}  // namespace

// Each plant makes one folder on the way to the run directory untrustworthy, and the launcher must
// name exactly that folder and write nothing.
TEST(Private, FoldersThatOthersControlAreRefusedAndNothingIsWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folders";
    struct plant {
        const char* name;
        void (*make)(const fs::path& temp);
        const char* offender;  // relative to temp; "" for temp itself
    } plants[] = {
        {"a foreign folder",
         [](const fs::path& temp) {
             fs::create_directory(temp / "Lumen");
             // Set explicitly because the umask may have taken write permission from the new
             // folder.
             fs::permissions(temp / "Lumen", fs::perms::all);
             make_foreign(temp / "Lumen");
         },
         "Lumen"},
        {"a foreign folder others cannot write",
         [](const fs::path& temp) {
             fs::create_directory(temp / "Lumen");
             // The mode stays as created, so it is the owner alone that must lead to the refusal.
             make_foreign(temp / "Lumen");
         },
         "Lumen"},
        {"a foreign file",
         [](const fs::path& temp) {
             write_file(temp / "Lumen", "x");
             make_foreign(temp / "Lumen");
         },
         "Lumen"},
        {"a foreign link to a folder of this user",
         [](const fs::path& temp) {
             fs::create_directory(temp / "elsewhere");
             // The target belongs to this user, and only the link gets another owner below. A
             // check that followed the link would find nothing wrong.
             fs::create_directory_symlink(temp / "elsewhere", temp / "Lumen");
             make_foreign(temp / "Lumen");
         },
         "Lumen"},
        {"a temporary folder anyone may write, without the sticky bit",
         [](const fs::path& temp) { fs::permissions(temp, fs::perms::all); }, ""},
    };
    for (const auto& p : plants) {
        fs::path temp = e2e::scratch("planted");
        // Like /tmp: everyone may write, the sticky bit keeps them to their own.
        fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
        // Runs after the permissions are set, because the last plant replaces them with ones that
        // lack the sticky bit.
        p.make(temp);
        // Joining an empty name would add a trailing slash to temp, and the path would no longer
        // match the one in the message.
        fs::path offender = std::string(p.offender).empty() ? temp : temp / p.offender;
        run_result run = run_process(e2e::fixture(TEMP_LAUNCHER), {}, with_temp(temp));
        EXPECT_EQ(run.status, 2u) << p.name;
        EXPECT_EQ(run.err, "Error, the folder '" + offender.string() +
                               "' is not private to this user (another user owns it, or others may write to it); "
                               "the unpack directory is not made there.\n")
            << p.name;
        EXPECT_EQ(run.out, "") << p.name;
        if (fs::is_directory(temp / "Lumen")) {
            EXPECT_TRUE(fs::is_empty(temp / "Lumen")) << p.name;
        }
        // Only the link plant makes this folder. It must stay empty, or the launcher has written
        // through the link.
        if (fs::exists(temp / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(temp / "elsewhere")) << p.name;
        }
    }
}

TEST(Private, TheRunDirectoryAndItsFilesAreTheUsersOnly) {
    fs::path temp = e2e::scratch("modes");
    run_result run = run_process(e2e::fixture(TEMP_LAUNCHER), {u"--report-private"}, with_temp(temp));
    // The modes come from the application's own output, since the directory exists only while it
    // runs.
    auto report = e2e::report_of(run.out);
    EXPECT_EQ(report["directory_mode"], "700");
    // The module is readable and writable for its owner, with no execute permission for anyone.
    EXPECT_EQ(report["module_mode"], "600");
}

TEST(Private, LinksAndReadOnlyFoldersInTheRunDirectoryAreRemovedNeverFollowed) {
    fs::path temp = e2e::scratch("links");
    fs::path outside = e2e::scratch("links-outside");
    write_file(outside / "precious", "keep me");
    // The application itself puts two links and a read-only folder into its run directory, which
    // the launcher then has to remove.
    run_result run = run_process(e2e::fixture(TEMP_LAUNCHER),
                                 {u"--symlink", u"file-link", text(outside / "precious"), u"--symlink", u"folder-link",
                                  text(outside), u"--readonly-dir", u"locked"},
                                 with_temp(temp));
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
    // Confirms that a link was really there. Otherwise the checks below would pass without having
    // tested anything.
    EXPECT_EQ(e2e::report_of(run.out)["symlink"], "made");
    EXPECT_EQ(read_file(outside / "precious"), "keep me");
    EXPECT_TRUE(fs::is_empty(temp / "Lumen"));
}

TEST(Signals, ASignalIgnoredAtStartStaysIgnoredForTheApplication) {
    fs::path temp = e2e::scratch("nohup");
    for (bool ignored : {false, true}) {
        std::string launcher = e2e::fixture(TEMP_LAUNCHER).string();
        // A signal that is ignored stays ignored across exec, so the launcher inherits what the
        // trap sets. The shell takes the argument after the script as $0, here the launcher's
        // path, and the quotes keep it in one piece.
        std::string script = std::string(ignored ? "trap '' HUP; " : "") + "exec \"$0\" --report-private";
        run_result run = run_process("/bin/sh", {u"-c", to_u16(script), to_u16(launcher)}, with_temp(temp));
        EXPECT_EQ(run.status, 0u) << run.out << run.err;
        // The run without the trap is the counterpart: it shows that the launcher does not itself
        // make the application ignore the signal.
        EXPECT_EQ(e2e::report_of(run.out)["sighup_ignored"], ignored ? "1" : "0");
    }
}

TEST(Signals, ASignalToTheLauncherAloneReachesTheApplicationFirst) {
    // Without being passed on, the application would run out the grace
    // period and be killed at its end.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        fs::path temp = e2e::scratch("forwarded-" + std::to_string(signal_number));
        fs::path running = temp / "running";
        // The file "never" is not written by anyone, so the application can end only through the
        // signal or by being killed.
        started_process launcher(e2e::fixture(TEMP_LAUNCHER),
                                 {u"--touch", text(running), u"--wait-for", text(temp / "never")}, with_temp(temp));
        ASSERT_TRUE(e2e::wait_for_file(running));
        // Read before the signal is sent, while the application is known to be up.
        std::uint32_t application = process_id_in(running);
        auto sent = std::chrono::steady_clock::now();
        launcher.send_signal(signal_number);
        run_result run = launcher.wait();
        auto waited = std::chrono::steady_clock::now() - sent;
        // The shell's convention for an end by signal: SIGTERM is 15, so the status is 143.
        EXPECT_EQ(run.status, 128u + static_cast<std::uint32_t>(signal_number));
        EXPECT_TRUE(ends_within(application, 1000));
        // The limit has to stay below the launcher's grace period, or a run that was killed at its
        // end would pass too.
        EXPECT_LT(waited, std::chrono::milliseconds(4500)) << signal_number;
        EXPECT_TRUE(fs::is_empty(temp / "Lumen")) << signal_number;
    }
}

TEST(Folders, OnlyWhatTheTemplateUsesIsRequired) {
    fs::path temp = e2e::scratch("no-home");
    run_options options = with_temp(temp);
    // Added to the entries that with_temp has already set. This launcher unpacks under the
    // temporary folder, so a home that does not exist must not stop it.
    options.environment.push_back({"HOME", "/nonexistent/home"});
    options.environment.push_back({"XDG_CACHE_HOME", std::nullopt});
    run_result run = run_process(e2e::fixture(TEMP_LAUNCHER), {u"--exit", u"3"}, options);
    EXPECT_EQ(run.status, 3u) << run.out << run.err;
}

TEST(Folders, ACachePathLongerThanWindowsAllowsWorksWhereTheSystemAllowsIt) {
    fs::path cache = e2e::scratch("long-cache");
    // Six names of 60 characters and their separators add 366 characters, more than the classic
    // Windows limit of 260, while each name stays below the usual 255 for a single one.
    for (int i = 0; i < 6; ++i) cache /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(cache);
    run_options options;
    options.environment = {{"XDG_CACHE_HOME", cache.string()}};
    run_result run = run_process(e2e::fixture(PROBE_LAUNCHER), {u"--exit", u"5"}, options);
    EXPECT_EQ(run.status, 5u) << run.out << run.err;
    // The run directory was made under the long path and removed again, so removal has to cope
    // with the length as well.
    EXPECT_TRUE(fs::is_empty(cache / "Lumen"));
}

TEST(Folders, ACacheFolderThatIsAFileIsNamed) {
    fs::path scratch = e2e::scratch("cache-file");
    write_file(scratch / "cache", "x");
    run_options options;
    options.environment = {{"XDG_CACHE_HOME", (scratch / "cache").string()}};
    run_result run = run_process(e2e::fixture(PROBE_LAUNCHER), {}, options);
    EXPECT_NE(run.status, 0u);
    // rfind with position 0 matches only at the very start, so this compares the beginning of the
    // output and allows more text after it.
    EXPECT_EQ(run.err.rfind("Error, the cache folder '" + (scratch / "cache").string() + "' is not a directory.\n", 0),
              0u)
        << run.err;
}

TEST(Faults, ALauncherInAFolderWithABackslashSaysWhyItCannotGoOn) {
    // The escape stands for one backslash, which is an ordinary character in a POSIX file name:
    // this is one folder, not two.
    fs::path folder = e2e::scratch("back\\slash");
    fs::copy_file(e2e::fixture(TEMP_LAUNCHER), folder / "launcher");
    // Makes sure that the copy can be executed by its owner.
    fs::permissions(folder / "launcher", fs::perms::owner_all);
    fs::path temp = e2e::scratch("back-slash-temp");
    run_result run = run_process(folder / "launcher", {}, with_temp(temp));
    EXPECT_NE(run.status, 0u);
    EXPECT_EQ((run.out + run.err).rfind("Error, ", 0), 0u) << run.out << run.err;
    // Stopping before "Lumen" is made and clearing up after it are both accepted. The existence
    // test comes first because is_empty throws on a missing folder.
    EXPECT_TRUE(!fs::exists(temp / "Lumen") || fs::is_empty(temp / "Lumen"));
}
#endif

#ifdef _WIN32
TEST(Private, ARunDirectoryAdmitsOnlyTheUserTheSystemAndTheAdministrators) {
    // Wine keeps no access lists that it would enforce: the descriptor that
    // a run directory is made with is read as Windows would apply it.
    PSECURITY_DESCRIPTOR descriptor = win32_private_security();
    ASSERT_NE(descriptor, nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    // A protected list takes no entries from the parent folder, which could otherwise let further
    // accounts in.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the directory would inherit from its folder";
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
    // Windows treats a missing or null list as access for everyone, so both are ruled out before
    // the entries are counted.
    ASSERT_TRUE(present && acl != nullptr);
    // Exactly three, so no further account can have slipped in. The loop below also relies on it
    // when it matches entries by position.
    ASSERT_EQ(acl->AceCount, 3);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The buffer is read as a TOKEN_USER, which holds a pointer and so needs alignment. The SID it
    // points to is stored in the same buffer, which must therefore outlive the comparison below.
    alignas(8) unsigned char user[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
    CloseHandle(token);
    // The order is part of the check: the system first, the administrators second, and the current
    // user as the third entry.
    WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // With both flags, files and folders created inside the directory receive the same entry.
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        // SidStart is only the first four bytes of the SID, which runs on past the end of the
        // struct, so its address is passed on and not its value.
        PSID sid = &ace->SidStart;
        if (i < 2) {
            EXPECT_TRUE(IsWellKnownSid(sid, expected[i])) << i;
        } else {
            EXPECT_TRUE(EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
        }
    }
}

TEST(Private, TheApplicationIsInAJobThatEndsItWithTheLauncher) {
    // A writable array and not a pointer to a literal, because a Windows process start may modify
    // the command line it is given.
    static char16_t line[] = u"sleeper 2000 0";
    platform_process child = platform_spawn(core_path(e2e::fixture(SLEEPER)).c_str(), line);
    ASSERT_NE(child, nullptr);
    BOOL in_job = FALSE;
    // With a null job handle the question is whether the process is in any job at all.
    EXPECT_TRUE(IsProcessInJob(static_cast<HANDLE>(child), nullptr, &in_job));
    EXPECT_TRUE(in_job);
    // Terminated while the handle is still held, so the sleeper does not run on after the test.
    platform_terminate_process(child, 0);
    platform_release_child(child);
}
#endif
