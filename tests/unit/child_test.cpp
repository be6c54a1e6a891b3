// The role decision: its parse of the process id, the decision itself, and
// the path forms it compares.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

#include "child/role.h"
#include "common/text.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "platform/platform.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Leading blanks, one sign and leading zeros are accepted; anything after the digits, even a
// blank, is not. The digits must fit 32 bits, and a minus then wraps: -4294967295 gives 4294967296
// - 4294967295 = 1, while 4294967296 is refused.
TEST(ParseProcessId, ReadsTheNumberTheWayTheRoleDecisionDoes) {
    struct parse {
        std::u16string text;
        bool valid;
        std::uint32_t id;
    } cases[] = {
        {u"1234", true, 1234},      {u"  \t1234", true, 1234}, {u"+1234", true, 1234},
        {u"-1", true, 0xFFFFFFFFu}, {u"-4294967295", true, 1}, {u"4294967295", true, 0xFFFFFFFFu},
        {u"00042", true, 42},       {u"4294967296", false, 0}, {u"99999999999999999999", false, 0},
        {u"12 ", false, 0},         {u"12x", false, 0},        {u"", false, 0},
        {u" ", false, 0},           {u"+", false, 0},          {u"--1", false, 0},
        {u"0x10", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t id = 0;
        EXPECT_EQ(parse_process_id(c.text.c_str(), &id), c.valid) << to_utf8(c.text);
        // The id is compared only for valid text; what a refused parse leaves in it is not part of
        // the test.
        if (c.valid) {
            EXPECT_EQ(id, c.id) << to_utf8(c.text);
        }
    }
}

// Uses the test process as the live parent: its own id names a process that runs this very
// executable, so no second process has to be started.
TEST(DecideRole, IsChildOnlyWhenTheVariableNamesALiveCopyOfThisExecutable) {
    const std::u16string own = to_u16(std::to_string(platform_process_id()));
    // The same id in its wrapped form: for process 1234 this is -4294966062, which parses back to
    // 1234.
    const std::u16string negative = u"-" + to_u16(std::to_string(4294967296ull - platform_process_id()));
    struct decision {
        std::optional<std::u16string> value;
        launcher_role role;
    } cases[] = {
        {std::nullopt, launcher_role::parent}, {u"", launcher_role::parent},
        {own, launcher_role::child},  // this very process runs this file
        {u" +" + own, launcher_role::child},   {negative, launcher_role::child},
        {own + u"x", launcher_role::parent},   {u"4294967296", launcher_role::parent},
        {u"0", launcher_role::parent},
    };
    for (const auto& c : cases) {
        // Lives for one round only, so each case starts from the original environment. nullopt
        // removes the variable, which is the unset case.
        scoped_env parent(MORVEL_ENV_PARENT, c.value);
        EXPECT_EQ(decide_role(), c.role) << (c.value ? to_utf8(*c.value) : "unset");
    }
}

// The prefix goes only where a usable path remains: a drive path, or a UNC path that gets its two
// leading backslashes back. A volume name means nothing without the prefix and stays, as does a
// text too short to hold a drive and its colon.
TEST(PathForms, PlainFormDropsTheLongPathPrefixes) {
    struct form {
        std::u16string path;
        std::u16string expected;
    } cases[] = {
        {u"\\\\?\\C:\\Apps\\Lumen.exe", u"C:\\Apps\\Lumen.exe"},
        {u"\\\\?\\UNC\\server\\share\\Lumen.exe", u"\\\\server\\share\\Lumen.exe"},
        {u"\\\\?\\Volume{1234}\\Lumen.exe", u"\\\\?\\Volume{1234}\\Lumen.exe"},
        {u"C:\\Apps\\Lumen.exe", u"C:\\Apps\\Lumen.exe"},
        {u"\\\\?\\C", u"\\\\?\\C"},
    };
    for (const auto& c : cases) {
        // plain_path_form edits in place, so each case gets a writable copy.
        char16_t path[own_path_capacity];
        text_copy(path, own_path_capacity, c.path.c_str());
        plain_path_form(path);
        EXPECT_EQ(std::u16string(path), c.expected) << to_utf8(c.path);
    }
}

// Checks both modes of resolve_own_path against the system's answer: false must give the very same
// path, true only a path to the same file.
TEST(PathForms, ResolvedOwnPathNamesTheRunningFile) {
    // What the system itself says runs here.
#ifdef _WIN32
    static wchar_t own[32768];
    ASSERT_NE(GetModuleFileNameW(nullptr, own, 32768), 0u);
    const fs::path running(own);
#else
    // On Linux this link leads to the executable of the running process.
    const fs::path running = fs::read_symlink("/proc/self/exe");
#endif
    const std::u16string plain = resolve_own_path(false);
    const std::u16string resolved = resolve_own_path(true);
    EXPECT_EQ(native_path(plain), running);
    // Links followed and folders in their short form: still the same file,
    // under its own long name, and never in the "\\?\" form.
    EXPECT_TRUE(fs::equivalent(native_path(resolved), running)) << to_utf8(resolved);
    // equivalent() would also accept a short alias of the file name, so the name is compared as
    // text.
    EXPECT_EQ(native_path(resolved).filename(), running.filename());
    // rfind with position 0 looks at the start only, and returns 0 just when the path begins with
    // the prefix.
    EXPECT_NE(resolved.rfind(u"\\\\?\\", 0), 0u);
}

// The directory and the file name both have spaces, so the test can tell which of the two was
// shortened. The file is really created, because a short name exists only for something on disk.
TEST(PathForms, ShortDirectoryFormShortensTheDirectoryAndKeepsTheFileName) {
    temp_dir tmp("short");
    fs::path dir = tmp.path() / "A Directory With A Long Name";
    write_file(dir / "A Long File Name.txt", "x");
    char16_t path[own_path_capacity];
    text_copy(path, own_path_capacity, core_path(dir / "A Long File Name.txt").c_str());
    short_directory_form(path, own_path_capacity);
    std::u16string result = path;
    // Cut at the last backslash, which stays with the file name.
    EXPECT_EQ(result.substr(result.rfind(u'\\')), u"\\A Long File Name.txt");
    std::u16string directory = result.substr(0, result.rfind(u'\\'));
#ifdef _WIN32
    // The alias's exact form is the file system's own; it has no spaces.
    EXPECT_EQ(directory.find(u' '), std::u16string::npos) << to_utf8(result);
    // A form without spaces is not enough: it must still lead to the file.
    EXPECT_TRUE(fs::exists(native_path(result)));
#else
    EXPECT_EQ(directory, core_path(dir));  // no short names here
#endif
}

// A directory that does not exist has no short name to look up; the path must come back unchanged,
// not empty or cut.
TEST(PathForms, ShortDirectoryFormLeavesAMissingDirectoryAlone) {
    char16_t path[own_path_capacity];
    text_copy(path, own_path_capacity, u"C:\\no such dir here\\file name.txt");
    short_directory_form(path, own_path_capacity);
    EXPECT_EQ(std::u16string(path), u"C:\\no such dir here\\file name.txt");
}
