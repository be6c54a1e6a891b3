// The run directory against another local user who shares a folder on the
// way (a sticky /tmp), as a second account would try it: folders planted,
// raced, opened up by an access list; a template written with '/'; a
// launcher cut short; a temporary folder too long to hold. No start may run
// code from, write into or delete anything in a folder it did not make and
// check. POSIX only: Windows' run directories get an access list of their
// own, and Wine checks no access rights.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::text;
using e2e::with_temp;

constexpr uid_t other_user = 65534;  // nobody
const std::string module_name = "probe" MODULE_SUFFIX;

// A temporary folder as /tmp is: everyone may add, nobody may take another's.
fs::path shared_temp(const std::string& name) {
    fs::path temp = e2e::scratch(name);
    fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
    return temp;
}

std::string not_private(const fs::path& folder) {
    return "Error, the folder '" + folder.string() +
           "' is not private to this user (another user owns it, or others may write to it); the unpack directory "
           "is not made there.\n";
}

// The other user, in a process of its own: makes folder (mode 0777) and
// takes it away again, over and over, until stopped; counts the times it
// found something in it that it did not put there (its rmdir fails).
class folder_toggler {
public:
    explicit folder_toggler(const fs::path& folder) {
        if (pipe(report_) != 0) return;
        process_ = fork();
        if (process_ == 0) {
            close(report_[0]);
            if (setgid(other_user) != 0 || setuid(other_user) != 0) _exit(3);
            unsigned found = 0;
            for (unsigned round = 0; round < 2000000 && getppid() != 1; ++round) {
                if (mkdir(folder.c_str(), 0777) == 0) {
                    chmod(folder.c_str(), 0777);
                    if (rmdir(folder.c_str()) != 0) {
                        ++found;
                        // Left for the test to look at.
                        break;
                    }
                }
                if (round % 64 == 0) {
                    struct stat unused;
                    if (stat((folder.string() + ".stop").c_str(), &unused) == 0) break;
                }
            }
            ssize_t written = write(report_[1], &found, sizeof found);
            _exit(written == sizeof found ? 0 : 4);
        }
        close(report_[1]);
        stop_file_ = folder.string() + ".stop";
    }
    ~folder_toggler() { finish(); }

    // Stops the other user and returns how often it found an intruder.
    unsigned finish() {
        if (process_ <= 0) return 0;
        std::ofstream(stop_file_) << "stop";
        unsigned found = 0;
        if (read(report_[0], &found, sizeof found) != sizeof found) found = 1000000;
        close(report_[0]);
        waitpid(process_, nullptr, 0);
        process_ = -1;
        return found;
    }

private:
    int report_[2] = {-1, -1};
    pid_t process_ = -1;
    std::string stop_file_;
};

// The last loadable segment of an ELF file, as its program headers give it.
std::pair<std::uint64_t, std::uint64_t> last_segment(const fs::path& file) {
    std::string bytes = read_file(file);
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::pair<std::uint64_t, std::uint64_t> last = {0, 0};
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + static_cast<std::size_t>(i) * header.e_phentsize,
                    sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset >= last.first) last = {segment.p_offset, segment.p_filesz};
    }
    return last;
}

}  // namespace

TEST(OtherUsers, AFolderOnTheWayThatTheOtherUserMakesAndTakesIsNeverWrittenInto) {
    // Between a check of the folder and its use, the other user makes it
    // (its own, anyone may write) or takes it away: every start either finds
    // a folder of its own or stops, and never writes into the other's. Both
    // template forms: written with '\' and with '/'.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (const char* launcher : {TEMP_LAUNCHER, SLASH_LAUNCHER}) {
        fs::path temp = shared_temp("toggled");
        std::string folder = std::string(launcher) == SLASH_LAUNCHER ? "App" : "Lumen";
        folder_toggler other(temp / folder);
        int ran = 0;
        int refused = 0;
#ifdef MORVEL_E2E_FEW_STARTS
        constexpr int starts = 10;
#else
        constexpr int starts = 100;
#endif
        for (int start = 0; start < starts; ++start) {
            run_result run = run_process(e2e::fixture(launcher), {u"--exit", u"7"}, with_temp(temp));
            if (run.status == 7) {
                ++ran;
            } else {
                EXPECT_EQ(run.status, 2u) << run.out << run.err;
                EXPECT_TRUE(run.err == not_private(temp / folder) ||
                            run.err.rfind("Error, couldn't create folder '" + (temp / folder).string() + "'", 0) == 0)
                    << run.err;
                ++refused;
            }
            // A folder of the launcher's own, once made, stays its own (the
            // other user cannot take it from the sticky folder): taken away
            // here, so that every start meets the race again.
            struct stat status;
            if (lstat((temp / folder).c_str(), &status) == 0 && status.st_uid == 0) fs::remove_all(temp / folder);
        }
        EXPECT_EQ(other.finish(), 0u) << launcher << ": a start wrote into the other user's folder";
        EXPECT_GT(ran + refused, 0);
        std::printf("%s: %d starts ran, %d stopped\n", launcher, ran, refused);
    }
}

TEST(OtherUsers, ATemplateWithForwardSlashesIsCheckedAndSweptLikeOneWithBackslashes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folders";
    fs::path temp = shared_temp("slash-template");
    fs::create_directory(temp / "App");
    fs::permissions(temp / "App", fs::perms::all);
    ASSERT_EQ(lchown((temp / "App").c_str(), other_user, other_user), 0);
    run_result refused = run_process(e2e::fixture(SLASH_LAUNCHER), {}, with_temp(temp));
    EXPECT_EQ(refused.status, 2u);
    EXPECT_EQ(refused.err, not_private(temp / "App"));
    EXPECT_TRUE(fs::is_empty(temp / "App"));

    // In a folder of its own, a killed run's directory is swept by the next.
    fs::remove(temp / "App");
    fs::path running = temp / "running";
    started_process killed(e2e::fixture(SLASH_LAUNCHER), {u"--touch", text(running), u"--wait-for", text(temp / "x")},
                           with_temp(temp));
    ASSERT_TRUE(e2e::wait_for_file(running));
    killed.send_signal(SIGKILL);
    killed.wait();
    ASSERT_FALSE(fs::is_empty(temp / "App"));
    run_result next = run_process(e2e::fixture(SLASH_LAUNCHER), {u"--exit", u"3"}, with_temp(temp));
    EXPECT_EQ(next.status, 3u) << next.err;
    EXPECT_TRUE(fs::is_empty(temp / "App"));
}

TEST(OtherUsers, AnAccessListThatLetsAnotherUserWriteMakesAFolderNotPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    fs::path temp = shared_temp("access-list");
    fs::create_directory(temp / "Lumen");
    fs::permissions(temp / "Lumen", fs::perms::owner_all, fs::perm_options::replace);
    std::string grant = "setfacl -m u:" + std::to_string(other_user) + ":rwx '" + (temp / "Lumen").string() + "'";
    int granted = std::system(grant.c_str());  // NOLINT(cert-env33-c): a fixed command line
    if (granted != 0) GTEST_SKIP() << "no setfacl, or no access lists here";
    run_result run = run_process(e2e::fixture(TEMP_LAUNCHER), {}, with_temp(temp));
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.err, not_private(temp / "Lumen"));
    EXPECT_TRUE(fs::is_empty(temp / "Lumen"));

    // Reading alone is no threat; and a mask that takes writing away takes it.
    std::string masked = "setfacl -m u:" + std::to_string(other_user) + ":rwx,m::r-x '" + (temp / "Lumen").string() +
                         "'";
    ASSERT_EQ(std::system(masked.c_str()), 0);  // NOLINT(cert-env33-c)
    run_result allowed = run_process(e2e::fixture(TEMP_LAUNCHER), {u"--exit", u"4"}, with_temp(temp));
    EXPECT_EQ(allowed.status, 4u) << allowed.err;
}

TEST(OtherUsers, OthersEntriesBesideACachedBuildNeverMakeItFailAndAreNeverTouched) {
    // The other user guesses the names a start may give its private unpack,
    // its tombstones and its directories on the way into place.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folders";
    fs::path temp = shared_temp("cache-shared");
    run_result first = run_process(e2e::fixture(CACHED_LAUNCHER), {u"--exit", u"0"}, with_temp(temp));
    ASSERT_EQ(first.status, 0u) << first.err;
    fs::path cached;
    for (const auto& entry : fs::directory_iterator(temp / "Cached")) cached = entry.path();
    fs::remove_all(cached);  // the next start unpacks again
    fs::permissions(temp / "Cached", fs::perms::all | fs::perms::sticky_bit);
    std::vector<fs::path> planted;
    for (int pid = 1; pid < 40; ++pid) {
        for (const char* mark : {".unpacking-", ".deleting-", ".making-"}) {
            planted.push_back(cached.string() + mark + std::to_string(pid) + "-1");
            fs::create_directory(planted.back());
            ASSERT_EQ(lchown(planted.back().c_str(), other_user, other_user), 0);
        }
    }
    for (const char16_t* status : {u"5", u"6"}) {
        run_result run = run_process(e2e::fixture(CACHED_LAUNCHER), {u"--exit", status}, with_temp(temp));
        EXPECT_EQ(run.status, static_cast<std::uint32_t>(std::stoul(to_utf8(status)))) << run.err;
        EXPECT_EQ(run.err, "");
    }
    for (const fs::path& path : planted) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(cached / module_name));
}

TEST(Faults, ALauncherCutShortSaysSoBeforeItMakesAnything) {
    // An interrupted download: the payload's pages have no bytes behind them.
    fs::path temp = e2e::scratch("cut-short");
    std::uint64_t size = fs::file_size(TEMP_LAUNCHER);
    auto [offset, length] = last_segment(TEMP_LAUNCHER);
    ASSERT_GT(length, 16u);
    for (std::uint64_t cut : {offset + 8, offset + length / 2, offset + length - 1}) {
        if (cut >= size) continue;
        fs::path copy = temp / ("launcher-" + std::to_string(cut));
        fs::copy_file(TEMP_LAUNCHER, copy, fs::copy_options::overwrite_existing);
        fs::resize_file(copy, cut);
        run_result run = run_process(copy, {}, with_temp(temp));
        EXPECT_EQ(run.status, 2u) << cut;
        std::uint64_t needed = offset + length;
        EXPECT_EQ(run.err, "Error, the executable is incomplete or damaged (its file holds " + std::to_string(cut) +
                               " bytes of the " + std::to_string(needed) + " its image needs).\n")
            << cut;
        EXPECT_FALSE(fs::exists(temp / "Lumen")) << cut;
    }
}

TEST(Faults, ATemporaryFolderTooLongToHoldFailsTheExpansion) {
    // Without it the template would name a folder below the root.
    fs::path temp = e2e::scratch("long-temp");
    std::string long_temp = "/" + std::string(5000, 'a');
    run_options options = with_temp(temp);
    options.environment = {{"TMPDIR", long_temp}};
    bool existed = fs::exists("/Lumen");
    run_result run = run_process(e2e::fixture(TEMP_LAUNCHER), {}, options);
    EXPECT_NE(run.status, 0u);
    EXPECT_EQ(run.err, "Error, couldn't runtime expand spec '{TEMP}\\Lumen\\.run{PID}'.\n");
    EXPECT_EQ(fs::exists("/Lumen"), existed);
}

TEST(Faults, AFolderThatCannotBeMadeNamesTheSystemsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    fs::path temp = e2e::scratch("unwritable-temp");
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    ASSERT_EQ(lchown(temp.c_str(), other_user, other_user), 0);
    std::vector<std::u16string> arguments = {u"--reuid=65534", u"--regid=65534", u"--clear-groups",
                                             text(fs::path(TEMP_LAUNCHER))};
    run_result run = run_process("/usr/bin/setpriv", arguments, with_temp(temp));
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.err,
              "Error, couldn't create folder '" + (temp / "Lumen").string() + "' ([Error 13] Permission denied)\n");
}

#endif
