// The template check a packer runs, and that its one table of variables is
// the table the launcher expands.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "paths/template.h"
#include "paths/template_syntax.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

const template_values identity = {u"Orsa_Solutions_LLC", u"Orsa_Solutions", u"1.1.33.0"};

TEST(TemplateSyntax, EachFaultIsFoundWithItsPlace) {
    struct test_case {
        const char16_t* text;
        template_values values;
        template_fault fault;
        std::size_t offset, length;
        template_value value;
    } cases[] = {
        {u"{CACHE_DIR}\\Lumen\\.run{PID}", identity, template_fault::none, 0, 0, template_value::none},
        {u"{cache_dir}/{COMPANY}/{PRODUCT}/{VERSION}-{PAYLOAD_ID}", identity, template_fault::none, 0, 0,
         template_value::none},
        {u"C:\\Lumen\\run{PID}", identity, template_fault::none, 0, 0, template_value::none},
        {u"/tmp/lumen/{RANDOM}", identity, template_fault::none, 0, 0, template_value::none},
        {u"\\\\server\\share\\{PID}", identity, template_fault::none, 0, 0, template_value::none},
        {u"{PROGRAM_DIR}\\.run{PID}", identity, template_fault::none, 0, 0, template_value::none},
        {u"{TEMP}\\{PROGRAM_BASE}.run{PID}", identity, template_fault::none, 0, 0, template_value::none},
        {u"{NOPE}\\x", identity, template_fault::unknown_variable, 0, 6, template_value::none},
        {u"{TEMP}\\{}", identity, template_fault::unknown_variable, 7, 2, template_value::none},
        {u"{TEMP}\\ab{PIDcd", identity, template_fault::unclosed_brace, 9, 6, template_value::none},
        {u"{TEMP}\\x{{PID}}", identity, template_fault::stray_open_brace, 9, 1, template_value::none},
        {u"{TEMP}\\x}", identity, template_fault::stray_close_brace, 8, 1, template_value::none},
        {u"relative\\dir{PID}", identity, template_fault::not_absolute, 0, 17, template_value::none},
        {u"{PID}\\x", identity, template_fault::not_absolute, 0, 7, template_value::none},
        {u"{PROGRAM}.d\\{PID}", identity, template_fault::not_absolute, 0, 17, template_value::none},
        {u"C:relative{PID}", identity, template_fault::not_absolute, 0, 15, template_value::none},
        {u"{TEMP}\\a\\..\\{PID}", identity, template_fault::dot_dot, 9, 2, template_value::none},
        {u"{TEMP}\\a|b{PID}", identity, template_fault::forbidden_character, 8, 1, template_value::none},
        {u"{TEMP}\\COM1.log\\{PID}", identity, template_fault::reserved_name, 7, 8, template_value::none},
        {u"{TEMP}\\{PRODUCT}\\{PID}",
         {u"c", u"\u00c4/B:C", u"1.0.0.0"},
         template_fault::value_separator,
         7,
         9,
         template_value::product},
        {u"{TEMP}\\{COMPANY}\\{PID}",
         {u"A\\B", u"p", u"1.0.0.0"},
         template_fault::value_separator,
         7,
         9,
         template_value::company},
        {u"{TEMP}\\{VERSION}x\\{PID}",
         {u"c", u"p", u"1:2"},
         template_fault::value_forbidden_character,
         7,
         9,
         template_value::version},
        {u"{TEMP}\\{COMPANY}\\{PID}",
         {u"aux ", u"p", u"1.0.0.0"},
         template_fault::value_reserved_name,
         7,
         9,
         template_value::company},
        // Values the template does not use are not its business.
        {u"{TEMP}\\x{PID}", {u"A/B", u"C:D", u"nul"}, template_fault::none, 0, 0, template_value::none},
        {u"{TEMP}", identity, template_fault::bare_folder, 0, 6, template_value::none},
        {u"{HOME}\\{CACHE_DIR}", identity, template_fault::bare_folder, 7, 11, template_value::none},
        {u"{TEMP}\\", identity, template_fault::bare_folder, 7, 0, template_value::none},
        {u"{TEMP}\\x\\{PROGRAM_DIR}", identity, template_fault::bare_folder, 9, 13, template_value::none},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)).c_str());
        template_problem problem{};
        bool sound = check_template(c.text, c.values, &problem);
        EXPECT_EQ(sound, c.fault == template_fault::none);
        if (sound) continue;
        EXPECT_EQ(static_cast<int>(problem.fault), static_cast<int>(c.fault));
        EXPECT_EQ(problem.offset, c.offset);
        EXPECT_EQ(problem.length, c.length);
        EXPECT_EQ(static_cast<int>(problem.value), static_cast<int>(c.value));
    }
}

// A variable the check lets through must be one the launcher expands: the
// table and the launcher's lookup cannot drift apart unseen.
TEST(TemplateSyntax, TheTableIsWhatTheLauncherExpands) {
    set_test_arguments({u"C:\\app\\probe.exe"});
    for (std::size_t i = 0; i < template_variable_count; ++i) {
        std::u16string text = std::u16string(u"{") + template_variables[i].name + u"}";
        char16_t output[path_capacity];
        EXPECT_TRUE(expand_target_template(output, text.c_str(), path_capacity, &test_build_values))
            << std::string(text.begin(), text.end());
        std::u16string lower = text;
        for (char16_t& unit : lower) unit = unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
        EXPECT_EQ(find_template_variable(lower.c_str() + 1, lower.size() - 2), &template_variables[i]);
    }
    char16_t output[path_capacity];
    EXPECT_FALSE(expand_target_template(output, u"{NOPE}", path_capacity, &test_build_values));
    EXPECT_EQ(find_template_variable(u"NOPE", 4), nullptr);
    EXPECT_EQ(find_template_variable(u"TIME", 3), nullptr);
}

// The launcher keeps what its expansion has always done with a name left
// open (older builds carry such templates): the text before it, the rest
// dropped. Only the packer refuses it.
TEST(TemplateSyntax, AnUnclosedNameStillExpandsAsBefore) {
    char16_t output[path_capacity];
    ASSERT_TRUE(expand_target_template(output, u"C:\\ab{PIDcd", path_capacity, &test_build_values));
    EXPECT_EQ(std::u16string(output), u"C:\\ab");
}

}  // namespace
