// The launcher as a user meets it: started with arguments and an
// environment, it runs the packaged probe and ends with its status.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "platform/platform.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using e2e::fixture;
using e2e::report_of;
using e2e::unpack_dir_of;

namespace e2e {

// Starts packaged launchers with chosen arguments, environment and working directory, and checks
// the exit status, both output streams and what stays on disk. It also defines helpers that the
// other whole-process tests share. Most tests run a launcher to its end, turn the probe's output
// into a map and work out the unpack directory from the launcher's process id, since that
// directory must be gone afterwards. The clean-up tests keep a launcher alive through files it
// touches or waits for, and disturb it meanwhile.
fs::path fixture(const char* path) { return fs::path(path).make_preferred(); }

// Resolved in this process, so it names the launcher's folder only as long as both see the same
// environment.
fs::path cache_dir() {
    char16_t path[260] = {};
    platform_folder_path(platform_folder::local_app_data, path, 260);
    return native_path(path);
}

// The id is that of the launcher the test started, not of its child: parent 1234 unpacks into
// Lumen/.run1234 below the cache folder.
fs::path unpack_dir_of(std::uint32_t parent_id) { return cache_dir() / "Lumen" / (".run" + std::to_string(parent_id)); }

// Lines without "=" are skipped, and a key that comes twice keeps its last value. Tests read the
// map with [], so a key the probe never printed comes back as an empty string and fails the
// comparison instead of throwing.
std::map<std::string, std::string> report_of(const std::string& out) {
    std::map<std::string, std::string> report;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // A last line without a newline still counts. The start then moves past the end of the
        // text, which ends the loop.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        std::size_t equals = line.find('=');
        // Splits at the first "=" only, so a value may hold more of them: "arg2=a=b" gives arg2
        // the value "a=b".
        if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return report;
}

bool wait_for_file(const fs::path& path, int timeout_ms) {
    // Adds up the sleeps alone, so the default means 2000 looks and at least 20 seconds.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // Existence is all it tells: the file may still be empty or half written.
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gives an empty folder and wipes what an earlier run left. Names must differ between tests,
// because natively they run in parallel and would delete each other's files.
fs::path scratch(const std::string& name) {
    fs::path dir = fs::path(MORVEL_E2E_TMP) / name;
    // A failed removal is passed over, but create_directories throws if the folder cannot be made.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    return dir;
}

run_options with_temp(fs::path temp) {
    temp.make_preferred();
    run_options options;
#ifdef _WIN32
    // Windows looks at TMP before TEMP. Both are set so that no inherited value shows through.
    options.environment = {{"TMP", temp.string()}, {"TEMP", temp.string()}};
#else
    options.environment = {{"TMPDIR", temp.string()}};
#endif
    return options;
}

std::u16string text(const fs::path& path) { return path.u16string(); }

}  // namespace e2e

namespace {

#ifndef _WIN32
// Natively the launcher's cache folder follows XDG_CACHE_HOME: keep it, and
// every unpack directory, inside the build tree.
const bool cache_in_build_tree = [] {
    // Runs while statics are initialised, before main and so before any test starts a launcher or
    // asks for the cache folder.
    fs::path cache = fs::path(MORVEL_E2E_TMP) / "cache";
    fs::create_directories(cache);
    // The 1 replaces a value that is already set. Launchers inherit the variable, which keeps them
    // and cache_dir in the same place.
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    return true;
}();
#endif

// Goes through UTF-16 because path::string() under Windows uses the system's code page, while the
// report is compared as UTF-8.
std::string native_text(const fs::path& path) { return to_utf8(path.u16string()); }

}  // namespace

TEST(Launcher, TheApplicationSeesExactlyTheArgumentsAndTheEnvironmentOfTheRun) {
    // Picked for what command line quoting easily gets wrong: an empty argument, a tab, a lone
    // quote, a backslash before a quote, backslashes at the end and letters outside ASCII. The
    // last two make the probe end with 7.
    const std::vector<std::u16string> arguments = {
        u"plain",           u"with space", u"",
        u"tab\there",       u"\"",         u"one\\\"quote",
        u"ends in two\\\\", u"a\\\\b",     u"z\u00fcrich \u03a9 \u4e2d",
        u"--exit",          u"7",
    };
    fs::path launcher = fixture(PROBE_LAUNCHER);
    run_result run = run_process(launcher, arguments);
    auto report = report_of(run.out);

    EXPECT_EQ(run.status, 7u) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // Eleven arguments and the program's name make 12. Fatal, since with a wrong count the
    // comparisons by index below would say nothing useful.
    ASSERT_EQ(report["argc"], std::to_string(arguments.size() + 1));
    EXPECT_EQ(report["arg0"], native_text(launcher));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(report["arg" + std::to_string(i + 1)], to_utf8(arguments[i])) << i;
    }
    // The child found the parent's directory, letter for letter.
    fs::path unpack_dir = unpack_dir_of(run.process_id);
    EXPECT_EQ(report["module"], native_text(unpack_dir / ("probe" MODULE_SUFFIX)));
    // The folder of the launcher file, as opposed to the unpack directory checked below.
    EXPECT_EQ(report["MORVEL_ONEFILE_DIRECTORY"], native_text(launcher.parent_path()));
    EXPECT_EQ(report["MORVEL_ORIGINAL_ARGV0"], native_text(launcher));
    EXPECT_EQ(report["MORVEL_ONEFILE_PARENT"], std::to_string(run.process_id));
    EXPECT_EQ(report["MORVEL_ONEFILE_UNPACK_DIRECTORY"], native_text(unpack_dir));
    EXPECT_EQ(report["library"], "payload");
    EXPECT_EQ(report["done"], "7");
    // The child has ended by now and the launcher after it, so nothing may be left.
    EXPECT_FALSE(fs::exists(unpack_dir));
}

TEST(Launcher, ExitStatusesPassThrough) {
    // 255 is the highest status that fits the 8 bits which POSIX passes on.
    std::vector<std::uint32_t> statuses = {0, 1, 7, 255};
#ifdef _WIN32
    // Windows statuses have 32 bits. 256 would turn into 0 if cut to 8 bits, and the two large
    // ones would be negative as signed numbers.
    statuses.insert(statuses.end(), {256, 3000000000u, 0xC0000409u});
#endif
    for (std::uint32_t status : statuses) {
        run_result run = run_process(fixture(PROBE_LAUNCHER), {u"--exit", to_u16(std::to_string(status))});
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_FALSE(fs::exists(unpack_dir_of(run.process_id)));
    }
    // A crash of the application passes through like any status.
    run_result crash = run_process(fixture(PROBE_LAUNCHER), {u"--crash"});
#ifdef _WIN32
    // The status Windows gives a process that ends by an access violation.
    EXPECT_EQ(crash.status, 0xC0000005u);
#else
    // Death by a signal is shown as 128 plus its number, as shells do: SIGSEGV is 11 on Linux,
    // which gives 139.
    EXPECT_EQ(crash.status, 128u + SIGSEGV);
#endif
    // The launcher cleans up from its own process, so a crashed child does not keep the directory
    // alive.
    EXPECT_FALSE(fs::exists(unpack_dir_of(crash.process_id)));
}

TEST(Launcher, StartedByARelativeNameTheChildGetsTheFullPath) {
    fs::path launcher = fixture(PROBE_LAUNCHER);
#ifdef _WIN32
    std::u16string relative = launcher.filename().u16string();
#else
    // Without a slash, POSIX would look the name up in PATH and not in the working directory.
    std::u16string relative = u"./" + launcher.filename().u16string();
#endif
    run_options options;
    options.working_directory = launcher.parent_path();
    options.argv0 = relative;
    run_result run = run_process(relative, {}, options);
    auto report = report_of(run.out);
    EXPECT_EQ(run.status, 0u) << run.err;
    // The application sees the full path as its own name, while the variable keeps the name
    // exactly as it was typed.
    EXPECT_EQ(report["arg0"], native_text(launcher));
    EXPECT_EQ(report["MORVEL_ORIGINAL_ARGV0"], to_utf8(relative));
}

TEST(Launcher, AChildUsesItsParentsDirectoryWhereItsOwnExpansionWouldDiffer) {
    // The template names the program as started: by a relative name in the
    // parent, by its full path in the child.
    fs::path launcher = fixture(PROGRAM_LAUNCHER);
#ifdef _WIN32
    const std::u16string relative = launcher.filename().u16string();
    const std::u16string base = launcher.stem().u16string();  // ".exe" is left out
#else
    const std::u16string relative = u"./" + launcher.filename().u16string();
    // Natively there is no ending to drop, so the template's value is the whole name, "./"
    // included.
    const std::u16string& base = relative;
#endif
    fs::path temp = e2e::scratch("program-template");
    run_options options = e2e::with_temp(temp);
    options.working_directory = launcher.parent_path();
    options.argv0 = relative;
    run_result run = run_process(relative, {u"--exit", u"5"}, options);
    auto report = report_of(run.out);
    EXPECT_EQ(run.status, 5u) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    fs::path unpack_dir = temp / "Program" / (base + u".run" + to_u16(std::to_string(run.process_id)));
    // Natively the name begins with "./", which puts a "." step in the middle of the path:
    // Program/./name.run12 becomes Program/name.run12 once normalised. Both sides are treated
    // alike so that only real differences count.
    EXPECT_EQ(fs::path(to_u16(report["module"])).lexically_normal(),
              (unpack_dir / ("probe" MODULE_SUFFIX)).lexically_normal());
    // The folder named by the template stays. Only the run's own directory inside it is removed.
    EXPECT_TRUE(fs::is_empty(temp / "Program"));
}

TEST(Launcher, StartedThroughALinkedDirectory) {
    // A link to the fixtures' directory (on Wine: a Linux link inside the
    // prefix's drive, which Wine follows and resolves).
    fs::path launcher = fixture(PROBE_LAUNCHER);
#ifdef _WIN32
    fs::path link = fs::path(LINK_DIR);
#else
    fs::path link = e2e::scratch("link") / "linked";
    fs::create_directory_symlink(launcher.parent_path(), link);
#endif
    fs::path through_link = link / launcher.filename();
    // Stops here if the link is broken, which would otherwise look like a failure of the launcher.
    ASSERT_TRUE(fs::exists(through_link));
    run_result run = run_process(through_link, {u"--exit", u"4"});
    auto report = report_of(run.out);
    EXPECT_EQ(run.status, 4u) << run.err;
    EXPECT_EQ(report["done"], "4");
    EXPECT_FALSE(fs::exists(unpack_dir_of(run.process_id)));
}

TEST(Launcher, RunsAsParentWhateverTheInheritedVariablesSay) {
#ifdef _WIN32
    // The hardest of the values: a live process that really did start the launcher, so neither the
    // id's form nor its being alive can rule it out.
    std::string own_id = std::to_string(GetCurrentProcessId());
#else
    std::string own_id = std::to_string(getpid());
#endif
    // This driver is alive but runs another file; the rest name no process
    // or are no number at all.
    for (std::string inherited :
         {own_id, own_id + "x", std::string("4294967296"), std::string("-1"), std::string(" 12"), std::string("0")}) {
        // Of the values above, 4294967296 is 2 to the power of 32, one more than 32 bits can hold
        // and 0 when cut down to them. The ones with an "x" or a space would pass a parser that
        // stops early or skips blanks.
        run_options options;
        options.environment = {{"MORVEL_ONEFILE_PARENT", inherited},
                               {"MORVEL_ONEFILE_RANDOM", "inherited"},
                               {"MORVEL_ONEFILE_TIME_US", "123456"},
                               {"MORVEL_ONEFILE_START", "1"}};
        run_result run = run_process(fixture(PROBE_LAUNCHER), {}, options);
        auto report = report_of(run.out);
        EXPECT_EQ(run.status, 0u) << inherited << run.err;
        // A launcher that believed the inherited value would act as a child. Its own id here shows
        // that it unpacked and started one.
        EXPECT_EQ(report["MORVEL_ONEFILE_PARENT"], std::to_string(run.process_id)) << inherited;
        for (const char* discarded : {"MORVEL_ONEFILE_RANDOM", "MORVEL_ONEFILE_TIME_US", "MORVEL_ONEFILE_START"}) {
            // The probe prints "(unset)" for a variable it does not find, so these were removed
            // and not merely emptied.
            EXPECT_EQ(report[discarded], "(unset)") << discarded;
        }
    }
}

TEST(Launcher, ReportsWhatItCannotRun) {
    struct refusal {
        const char* launcher;
        std::uint32_t status;
        std::string out;  // regular expressions
        std::string err;
    } refusals[] = {
        {NO_ENTRY_LAUNCHER, 2, "Error, DLL entry point not found\\.\n", ""},
    // The system's code and text, then the library it lacks; Linux's
    // dynamic loader gives words only, and no code of its own is made up.
#ifdef _WIN32
        {DAMAGED_MODULE_LAUNCHER, 2, "", "Error, load DLL\\. \\(\\[Error -?[0-9]+\\] [^\n]*\\)\n"},
        {MISSING_LIBRARY_LAUNCHER, 2, "",
         "Error, load DLL\\. \\(\\[Error 126\\] [^\n]+ Missing library 'probe_lib\\.dll'\\.\\)\n"},
#else
        {DAMAGED_MODULE_LAUNCHER, 2, "", "Error, load DLL\\. \\([^\\[][^\n]*\\)\n"},
        {MISSING_LIBRARY_LAUNCHER, 2, "",
         "Error, load DLL\\. \\(probe_lib\\.so: cannot open shared object file[^\n]*\\)\n"},
#endif
        {EMPTY_ARCHIVE_LAUNCHER, 2, "Error, the attached data holds no application module\\.\n", ""},
        {BAD_TEMPLATE_LAUNCHER, 70, "", "Error, couldn't runtime expand spec '\\{CACHE_DIR\\}\\\\\\{NOPE\\}'\\.\n"},
    };
    for (const auto& r : refusals) {
        run_result run = run_process(fixture(r.launcher), {});
        EXPECT_EQ(run.status, r.status) << r.launcher;
        EXPECT_TRUE(std::regex_match(run.out, std::regex(r.out))) << r.launcher << ": " << run.out;
        EXPECT_TRUE(std::regex_match(run.err, std::regex(r.err))) << r.launcher << ": " << run.err;
        EXPECT_FALSE(fs::exists(unpack_dir_of(run.process_id))) << r.launcher;
    }
}

TEST(Launcher, TheBuildsIdentityFillsTheTemplateVariables) {
    run_result run = run_process(fixture(IDENTITY_LAUNCHER), {});
    // The build gives the expected folders with forward slashes or not, so the separators are made
    // uniform before the text is compared letter for letter.
    fs::path unpack_dir = (e2e::cache_dir() / fs::path(to_u16(IDENTITY_DIRECTORIES)) /
                           (".run" + std::to_string(run.process_id)))
                              .make_preferred();
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_EQ(report_of(run.out)["module"], native_text(unpack_dir / ("probe" MODULE_SUFFIX)));
    EXPECT_FALSE(fs::exists(unpack_dir));
}

TEST(Launcher, ALibraryInTheCurrentDirectoryIsNotLoaded) {
    run_options options;
    // Holds a library of the same name that the application must not pick up. "payload" below is
    // the answer of the packaged one.
    options.working_directory = fixture(IMPOSTOR_DIR);
    run_result run = run_process(fixture(PROBE_LAUNCHER), {}, options);
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_EQ(report_of(run.out)["library"], "payload");
}

#ifdef _WIN32
TEST(Cleanup, AFileHeldOpenDelaysTheDeleteForAboutTwoSeconds) {
    // One hold that the launcher's retries outlast and one that outlasts them.
    for (int hold_ms : {500, 4000}) {
        fs::path scratch = e2e::scratch("held-" + std::to_string(hold_ms));
        fs::path running = scratch / "running";
        fs::path go = scratch / "go";
        started_process launcher(fixture(PROBE_LAUNCHER),
                                 {u"--touch", running.u16string(), u"--wait-for", go.u16string(), u"--exit", u"5"});
        ASSERT_TRUE(e2e::wait_for_file(running));
        // Known while the launcher still runs, because the name depends on its process id alone.
        fs::path held = unpack_dir_of(launcher.process_id()) / ("probe" MODULE_SUFFIX);
        // No delete sharing: the shell's delete stops at this file.
        HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // Written only once the handle is open. Earlier, the application could end and the
        // directory be gone before the test holds the file.
        std::ofstream(go).put('x');
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        CloseHandle(file);
        run_result run = launcher.wait();
        // Trouble with the delete must not change the status that the user sees.
        EXPECT_EQ(run.status, 5u);
        // What outlives the retries stays, under its name or a tombstone's,
        // until a later start sweeps it.
        auto left_of_the_run = [&] {
            std::string name = ".run" + std::to_string(run.process_id);
            for (const auto& entry : fs::directory_iterator(e2e::cache_dir() / "Lumen")) {
                std::string found = entry.path().filename().string();
                // The full name or the name with ".deleting-" after it. A bare prefix would also
                // take .run12345 for a leftover of .run1234.
                if (found == name || found.rfind(name + ".deleting-", 0) == 0) return true;
            }
            return false;
        };
        // 2500 lies between the two holds: after 500 ms nothing may be left, after 4000 ms
        // something must be.
        EXPECT_EQ(left_of_the_run(), hold_ms > 2500) << hold_ms;
        run_result later = run_process(fixture(PROBE_LAUNCHER), {});
        EXPECT_EQ(later.status, 0u);
        // The handle is closed by now, so the later start's sweep can delete what the first one
        // could not.
        EXPECT_FALSE(left_of_the_run()) << hold_ms;
    }
}

namespace {

// Other launchers may have a window of the same class at the same time, so all of them are walked
// and the owner's process id decides. Tries 500 times, 10 ms apart, as the window may not be up
// yet; null after about five seconds.
HWND session_window_of(DWORD process_id) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        for (HWND window = FindWindowExW(nullptr, nullptr, L"MorvelOnefileSession", nullptr); window != nullptr;
             window = FindWindowExW(nullptr, window, L"MorvelOnefileSession", nullptr)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == process_id) return window;
        }
        Sleep(10);
    }
    return nullptr;
}

}  // namespace

TEST(Cleanup, TheSessionsEndRemovesTheDirectory) {
    // Under Wine the launcher makes its session window only where a desktop
    // is up already (a first window would start Wine's desktop process): a
    // window of the test's own keeps one up.
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"MorvelOnefileTestDesktop";
    RegisterClassW(&window_class);
    HWND desktop_keeper = CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                          nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(desktop_keeper, nullptr);
    fs::path scratch = e2e::scratch("session-end");
    fs::path running = scratch / "running";
    // Nobody creates "never", so the child cannot end by itself and the launcher has to end it.
    started_process launcher(fixture(PROBE_LAUNCHER),
                             {u"--touch", running.u16string(), u"--wait-for", (scratch / "never").u16string()});
    ASSERT_TRUE(e2e::wait_for_file(running));
    HWND window = session_window_of(launcher.process_id());
    ASSERT_NE(window, nullptr);
    // Stays 0 if the message times out, so a window that does not answer fails the check below.
    DWORD_PTR answer = 0;
    // Windows first asks every window whether the session may end and then tells it that it does.
    // The test sends the two messages in that order.
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
    EXPECT_EQ(answer, TRUE);
    // The child does not end by itself: it is given five seconds.
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &answer);
    // Checked before the wait, because Windows may end a process as soon as this message has been
    // answered: the directory must be gone by then, not later. The timeout of 20 seconds leaves
    // room for the child's five.
    EXPECT_FALSE(fs::exists(unpack_dir_of(launcher.process_id())));
    run_result run = launcher.wait();
    // Still gone after the launcher's normal end, which must not bring the directory back.
    EXPECT_FALSE(fs::exists(unpack_dir_of(run.process_id)));
    DestroyWindow(desktop_keeper);
}
#else
TEST(Cleanup, SignalsToTheParentRemoveTheDirectoryAndEndItAsTheSignalWould) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        fs::path scratch = e2e::scratch("signal-" + std::to_string(signal_number));
        fs::path running = scratch / "running";
        started_process launcher(fixture(PROBE_LAUNCHER), {u"--touch", to_u16(running.string()), u"--wait-for",
                                                           to_u16((scratch / "never").string())});
        ASSERT_TRUE(e2e::wait_for_file(running));
        // Shows that the directory was there, without which its absence later would prove nothing.
        ASSERT_TRUE(fs::exists(unpack_dir_of(launcher.process_id())));
        // Goes to the launcher alone. The child waits for a file that never comes, so it does not
        // end by itself.
        launcher.send_signal(signal_number);
        run_result run = launcher.wait();
        // SIGINT is 2, SIGTERM 15 and SIGHUP 1, so the statuses are 130, 143 and 129. Whoever
        // started the launcher can still tell that a signal ended it, although it cleaned up
        // first.
        EXPECT_EQ(run.status, 128u + static_cast<std::uint32_t>(signal_number));
        EXPECT_FALSE(fs::exists(unpack_dir_of(run.process_id))) << signal_number;
    }
}
#endif
