// Template expansion and the environment it shares between parent and child.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/report.h"
#include "common/text.h"
#include "paths/environment.h"
#include "paths/template.h"
#include "payload/format.h"
#include "platform/platform.h"
#include "run_directory/run_directory.h"
#include "support/test_support.h"

namespace {

// Trailing backslashes are dropped here because the expected values in the tests add their own
// separator, as in cache followed by \x, and the expansion yields exactly one there.
std::u16string folder(platform_folder which) {
    char16_t path[folder_path_capacity] = {};
    EXPECT_TRUE(platform_folder_path(which, path, folder_path_capacity));
    std::u16string text = path;
    while (!text.empty() && text.back() == u'\\') text.pop_back();
    return text;
}

std::u16string temp_stripped() {
    char16_t path[path_capacity] = {};
    EXPECT_NE(platform_temp_directory(path, path_capacity), 0u);
    std::u16string text = path;
    while (!text.empty() && text.back() == u'\\') text.pop_back();
    return text;
}

// Expands with capacity; nullopt when the expansion reports failure.
std::optional<std::u16string> expand(const std::u16string& text, std::size_t capacity = path_capacity) {
    std::u16string output(capacity, u'#');
    if (!expand_target_template(output.data(), text.c_str(), capacity, &test_build_values)) return std::nullopt;
    return output.substr(0, output.find(u'\0'));
}

// Expansion stores values in these variables and reads them back later, so each test must start
// with them unset. Otherwise a random text or time kept by one test would decide the result of the
// next. A test that wants an inherited value sets it with a scoped_env of its own.
class TemplateTest : public ::testing::Test {
protected:
    scoped_env parent_{MORVEL_ENV_PARENT, std::nullopt};
    scoped_env random_{MORVEL_ENV_RANDOM, std::nullopt};
    scoped_env time_us_{MORVEL_ENV_TIME_US, std::nullopt};
    scoped_env start_{MORVEL_ENV_START, std::nullopt};
};

// What {PID} gives while the parent variable is unset, which the fixture arranges.
std::u16string pid_text() { return to_u16(std::to_string(platform_process_id())); }

}  // namespace

TEST_F(TemplateTest, ExpandsEachVariable) {
    const std::u16string cache = folder(platform_folder::local_app_data);
    const std::u16string home = folder(platform_folder::profile);
    struct expansion {
        std::u16string argv0;
        std::u16string text;
        std::u16string expected;
    } cases[] = {
        {u"app", u"", u""},
        {u"app", u"{CACHE_DIR}\\Lumen\\.run{PID}", cache + u"\\Lumen\\.run" + pid_text()},
        {u"app", u"{cache_dir}\\x", cache + u"\\x"},
        {u"app", u"{Cache_Dir}", cache},
        {u"app", u"{HOME}", home},
        {u"app", u"{TEMP}\\name", temp_stripped() + u"\\name"},
        // '/' and '\\' alike, on both systems: the expansion holds '\\'.
        {u"app", u"{COMPANY}/{PRODUCT}/{VERSION}/{file_version}/{PRODUCT_VERSION}",
         u"Orsa_Solutions_LLC\\Orsa_Solutions\\1.1.33.0\\1.1.33.0\\1.1.33.0"},
        {u"app", u"{TEMP}/name/", temp_stripped() + u"\\name\\"},
        {u"app", u"{VERSION}-{payload_id}", u"1.1.33.0-0123456789abcdef"},
        {u"ab", u"{PROGRAM_BASE}", u"ab"},
        {u".exe", u"[{PROGRAM_BASE}]", u"[]"},
        {u".ExE", u"[{PROGRAM_BASE}]", u"[]"},
        {u"C:\\Apps\\Tool.EXE", u"{PROGRAM_BASE}", u"C:\\Apps\\Tool"},
        {u"tool.exe.bak", u"{PROGRAM_BASE}", u"tool.exe.bak"},
        {u"C:\\Apps\\Tool.exe", u"{PROGRAM}|{PROGRAM_DIR}", u"C:\\Apps\\Tool.exe|C:\\Apps"},
        {u"tool.exe", u"{PROGRAM_DIR}", u"tool.exe"},
        {u"C:\\Apps/sub/tool", u"{PROGRAM_DIR}", u"C:\\Apps\\sub"},
        {u"/opt/apps/tool", u"{PROGRAM_DIR}", u"\\opt\\apps"},
        {u"app", u"abc{CACHE", u"abc"},
        {u"app", u"{junk{PID}", pid_text()},
        {u"app", u"a}b", u"a}b"},
        {u"app", u"{PID}}", pid_text() + u"}"},
    };
    for (const auto& c : cases) {
        set_test_arguments({c.argv0});
        EXPECT_EQ(expand(c.text), std::optional<std::u16string>(c.expected)) << to_utf8(c.text);
    }
}

TEST_F(TemplateTest, FailsForUnknownNamesAndLiteralsWithoutRoom) {
    set_test_arguments({u"app"});
    // A name must match in full: an empty one, a trailing space or an extra digit after PID makes
    // it unknown. The 1500-letter name checks that length alone leads to the same ordinary
    // failure.
    const std::u16string failing[] = {u"{NOPE}", u"{}", u"x{CACHE_DIR }", u"{PID2}",
                                      u"{" + std::u16string(1500, u'A') + u"}"};
    for (const auto& text : failing) {
        EXPECT_EQ(expand(text), std::nullopt) << to_utf8(text).substr(0, 40);
    }
    // The capacity counts the terminator: abc takes 3 + 1 = 4 units and fits, while abcd would
    // take 5.
    EXPECT_EQ(expand(u"abc", 4), std::optional<std::u16string>(u"abc"));
    EXPECT_EQ(expand(u"abcd", 4), std::nullopt);
}

TEST_F(TemplateTest, TempThatDoesNotFitFailsTheExpansion) {
    // Without it the path would name another place: the folder above, or
    // the root's (a TMPDIR longer than the launcher holds).
    EXPECT_EQ(expand(u"ab\\{TEMP}", 6), std::nullopt);
    EXPECT_EQ(expand(u"ab\\{TEMP}\\c", 7), std::nullopt);
    // The literal separator before TEMP goes with the strip that follows it.
    std::u16string temp = temp_stripped();
    EXPECT_EQ(expand(u"ab\\{TEMP}", temp.size() + 8), std::optional<std::u16string>(u"ab\\" + temp));
}

// The leading zeros show that the text is copied as it stands, not converted to a number and back,
// which would give 123.
TEST_F(TemplateTest, PidComesFromTheParentVariableUnchanged) {
    scoped_env parent(MORVEL_ENV_PARENT, u"000123");
    EXPECT_EQ(expand(u"{PID}"), std::optional<std::u16string>(u"000123"));
}

TEST_F(TemplateTest, SharedValuesAreStoredOnFirstUseAndReused) {
    auto random = expand(u"{RANDOM}|{random}");
    ASSERT_TRUE(random);
    // Two copies of 11 characters and the bar between them make 23; the second copy starts at
    // index 12.
    ASSERT_EQ(random->size(), 23u);
    EXPECT_EQ(random->substr(0, 11), random->substr(12));
    EXPECT_TRUE(std::regex_match(to_utf8(*random).substr(0, 11), std::regex("[A-Za-z0-9_-]{11}")));
    EXPECT_EQ(read_env(MORVEL_ENV_RANDOM), std::optional<std::u16string>(random->substr(0, 11)));

    auto time_us = expand(u"{TIME_US}");
    ASSERT_TRUE(time_us);
    EXPECT_TRUE(std::regex_match(to_utf8(*time_us), std::regex("[0-9]{6}")));
    EXPECT_EQ(read_env(MORVEL_ENV_TIME_US), time_us);
    // The clock has moved on since the first expansion, so equal text shows that the stored
    // variable is read in place of the time.
    EXPECT_EQ(expand(u"{TIME_US}"), time_us);

    auto time = expand(u"{TIME}");
    ASSERT_TRUE(time);
    EXPECT_TRUE(std::regex_match(to_utf8(*time), std::regex("[0-9]{17,}")));
    EXPECT_EQ(read_env(MORVEL_ENV_START), time);
}

// None of these values has the form the launcher generates itself, yet each is copied verbatim.
TEST_F(TemplateTest, InheritedSharedValuesAreUsedWithoutValidation) {
    scoped_env random(MORVEL_ENV_RANDOM, u"not random!");
    scoped_env time_us(MORVEL_ENV_TIME_US, u"42");
    scoped_env start(MORVEL_ENV_START, u"yesterday");
    EXPECT_EQ(expand(u"{RANDOM}-{TIME_US}-{TIME}"), std::optional<std::u16string>(u"not random!-42-yesterday"));
}

TEST(TimeText, MicrosecondsAlwaysHaveSixDigits) {
    char16_t text[7];
    // The input counts tenths of a microsecond: 420 / 10 = 42, padded with zeros to six digits.
    // The array holds those and the terminator.
    time_us_text(420, text);  // 42 microseconds into a second
    EXPECT_EQ(std::u16string(text), u"000042");
    // The large term is a whole number of seconds and drops out, leaving 9999990 / 10 = 999999,
    // the last microsecond before the count wraps to zero.
    time_us_text(133500000000000000ull + 9999990, text);
    EXPECT_EQ(std::u16string(text), u"999999");
    time_us_text(133500000000000000ull, text);
    EXPECT_EQ(std::u16string(text), u"000000");
}

// The text depends on the seed alone, so a change to the generator or its alphabet shows up here.
// Each answer has 11 characters, hence the array of 12.
TEST(RandomText, MatchesKnownAnswers) {
    struct known {
        std::uint32_t seed;
        std::u16string text;
    } answers[] = {
        {1, u"IQHFT9HQGrI"},
        {0x12345678, u"paPEmIhNHSk"},
        {0xFFFFFFFF, u"H_9D2pHssPs"},
        {0xDEADBEEF, u"t0JYO0gbXLM"},
    };
    for (const auto& answer : answers) {
        char16_t text[12];
        random_text_from_seed(answer.seed, text);
        EXPECT_EQ(std::u16string(text), answer.text) << answer.seed;
    }
}

using TemplateDeathTest = TemplateTest;

// EXPECT_EXIT runs its statement in a child process, so the test itself goes on after each ending
// and its arguments and variables stay as set.
TEST_F(TemplateDeathTest, EndsTheRunAtOnce) {
    set_test_arguments({u"app"});
    // A variable's value without room, unlike a literal, ends the run.
    EXPECT_EXIT(expand(u"{COMPANY}", 10), ::testing::ExitedWithCode(immediate_termination_status), "");
    {
        // Digits with leading zeros are accepted elsewhere, but a leading space is not.
        scoped_env parent(MORVEL_ENV_PARENT, u" 12");
        EXPECT_EXIT(expand(u"{PID}"), ::testing::ExitedWithCode(immediate_termination_status), "");
    }
    set_test_arguments({});
    EXPECT_EXIT(expand(u"{PROGRAM}"), ::testing::ExitedWithCode(immediate_termination_status), "");
    // A 39-character name is still looked up and merely found unset; this longer one ends the run.
    EXPECT_EXIT(env_get("MORVEL_ONEFILE_A_NAME_OF_FORTY_CHARACTERS"),
                ::testing::ExitedWithCode(immediate_termination_status), "");
}

TEST_F(TemplateTest, EnvironmentAccessTreatsEmptyAndOversizedValuesAsUnset) {
    EXPECT_EQ(env_get("MORVEL_ONEFILE_NAME_OF_39_CHARACTERS_XX"), nullptr);
    scoped_env empty("MORVEL_TEST_EMPTY", u"");
    EXPECT_EQ(env_get("MORVEL_TEST_EMPTY"), nullptr);
    // Windows holds at most 32766 units of value; POSIX can hold more, and
    // what does not fit the launcher's buffer counts as unset.
    scoped_env big("MORVEL_TEST_BIG", std::u16string(32766, u'x'));
    ASSERT_NE(env_get("MORVEL_TEST_BIG"), nullptr);
    EXPECT_EQ(text_length(env_get("MORVEL_TEST_BIG")), 32766u);
#ifndef _WIN32
    // A value as long as the capacity leaves no unit for the terminator, so it is the shortest
    // that does not fit.
    scoped_env oversized("MORVEL_TEST_OVERSIZED", std::u16string(env_value_capacity, u'x'));
    EXPECT_EQ(env_get("MORVEL_TEST_OVERSIZED"), nullptr);
#endif
    env_set("MORVEL_TEST_SET", u"value");
    EXPECT_EQ(std::u16string(env_get("MORVEL_TEST_SET")), u"value");
    env_unset("MORVEL_TEST_SET");
    EXPECT_EQ(env_get("MORVEL_TEST_SET"), nullptr);
}

TEST(CachedPattern, NamesEveryVersionAndPayloadIdOfItsShapeAndNothingElse) {
    name_token pattern[payload_name_capacity];
    std::size_t count = cached_component_pattern(u"{CACHE_DIR}\\{COMPANY}\\{VERSION}-{PAYLOAD_ID}", pattern,
                                                 payload_name_capacity, &test_build_values);
    ASSERT_GT(count, 0u);
    struct name_case {
        const char16_t* name;
        bool matches;
        bool candidate;  // for a sweep: a match, or one with a tombstone's or private unpack's ending
    } cases[] = {
        {u"1.1.33.0-0123456789abcdef", true, true},
        {u"65535.0.7.12-ffffffffffffffff", true, true},
        {u"1.1.33.0-0123456789abcde", false, false},
        {u"1.1.33.0-0123456789abcdef0", false, false},
        {u"1.1.33.0-0123456789ABCDEF", false, false},
        {u"-0123456789abcdef", false, false},
        {u"v1.0-0123456789abcdef", false, false},
        {u"1.1.33.0-0123456789abcdef.unpacking-12-3", false, true},
        {u"1.1.33.0-0123456789abcdef.deleting-12-3", false, true},
        {u"1.1.33.0-0123456789abcdef.unpacking-12", false, false},
        {u"1.1.33.0-0123456789abcdef.other-12-3", false, false},
        // Every mark at the end counts: the tombstone of a private unpack.
        {u"1.1.33.0-0123456789abcdef.unpacking-12-3.deleting-12-4", false, true},
        {u"1.1.33.0-0123456789abcdef.making-12-3", false, true},
        {u"1.1.33.0-0123456789abcdef.deleting-1-2.deleting-3-4.unpacking-5-6", false, true},
        {u"1.1.33.0-0123456789abcde.deleting-1-2.deleting-3-4", false, false},
    };
    for (const auto& c : cases) {
        std::u16string name = c.name;
        EXPECT_EQ(name_matches(pattern, count, c.name, name.size()), c.matches) << to_utf8(name);
        EXPECT_EQ(is_sweep_candidate(pattern, count, c.name), c.candidate) << to_utf8(name);
    }
    // Neither variable: nothing of another build to sweep.
    EXPECT_EQ(
        cached_component_pattern(u"{CACHE_DIR}\\App\\current", pattern, payload_name_capacity, &test_build_values), 0u);
}

// The table's shapes against the expansion: a variable with a shape expands
// to a value that the pattern of its sweep (per-run variables: the stale run
// directories'; the others: other builds' cached unpacks) takes; one without
// a shape makes no pattern of its own.
TEST_F(TemplateTest, EachVariableExpandsToAValueOfItsShape) {
    set_test_arguments({u"app"});
    static name_token pattern[payload_name_capacity];
    for (std::size_t i = 0; i < template_variable_count; ++i) {
        const template_variable& variable = template_variables[i];
        SCOPED_TRACE(to_utf8(variable.name));
        const std::u16string text = u"{TEMP}\\a{" + std::u16string(variable.name) + u"}b";
        std::optional<std::u16string> expanded = expand(text);
        ASSERT_TRUE(expanded);
        const std::u16string last = expanded->substr(expanded->rfind(u'\\') + 1);
        bool per_run = variable.kind == template_variable_kind::per_run;
        std::size_t count = per_run ? last_component_pattern(text.c_str(), pattern, payload_name_capacity,
                                                             &test_build_values)
                                    : cached_component_pattern(text.c_str(), pattern, payload_name_capacity,
                                                               &test_build_values);
        EXPECT_EQ(count != 0, variable.shape != name_token_kind::unit);
        if (count != 0) {
            EXPECT_TRUE(name_matches(pattern, count, last.c_str(), last.size())) << to_utf8(last);
        }
    }
}
