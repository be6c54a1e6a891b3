// The bounded text helpers and the conversion used for messages.
#include <gtest/gtest.h>

#include <string>

#include "common/report.h"
#include "common/text.h"

TEST(BoundedText, WritesUpToTheCapacityAndNoFurther) {
    char16_t buffer[6] = {};
    text_copy(buffer, 6, u"ab");
    text_append(buffer, 6, u"cd");
    text_append_unit(buffer, 6, u'e');  // 5 units and the terminator: full
    EXPECT_EQ(std::u16string(buffer), u"abcde");
    // Cutting back to ab makes room again: three digits bring the text to five units, the most
    // that fit.
    text_truncate(buffer, 2);
    text_append_decimal(buffer, 6, 907);
    EXPECT_EQ(std::u16string(buffer), u"ab907");
    EXPECT_TRUE(text_equal(buffer, u"ab907"));
    // A prefix must differ in both argument orders, so the comparison cannot stop at the end of
    // the shorter text.
    EXPECT_FALSE(text_equal(buffer, u"ab90"));
    EXPECT_FALSE(text_equal(u"ab90", buffer));
}

TEST(BoundedTextDeathTest, AnOverflowEndsTheRunAtOnce) {
    char16_t buffer[6] = {};
    EXPECT_EXIT(text_copy(buffer, 6, u"abcdef"), ::testing::ExitedWithCode(immediate_termination_status), "");
    text_copy(buffer, 6, u"abcde");
    EXPECT_EXIT(text_append_unit(buffer, 6, u'f'), ::testing::ExitedWithCode(immediate_termination_status), "");
    // Zero is still written as one digit, so it overflows the full buffer.
    EXPECT_EXIT(text_append_decimal(buffer, 6, 0), ::testing::ExitedWithCode(immediate_termination_status), "");
}

TEST(TextToUtf8, ConvertsInPiecesAndReplacesUnpairedSurrogates) {
    // Seven units: the emoji takes two, and the lone surrogate before z becomes the three bytes of
    // U+FFFD.
    const std::u16string text = u"a\u00e9\u20ac\U0001F600\xD800z";
    char out[64];
    std::size_t consumed = 0;
    std::size_t written = text_to_utf8(text.data(), text.size(), out, sizeof out, &consumed);
    EXPECT_EQ(consumed, text.size());
    EXPECT_EQ(std::string(out, written), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDz");
    // A piece never splits a character.
    written = text_to_utf8(text.data(), text.size(), out, 5, &consumed);
    // The first two characters take 1 + 2 = 3 bytes; the euro sign needs three more, which would
    // make 6 of 5, so the piece ends before it.
    EXPECT_EQ(std::string(out, written), "a\xC3\xA9");
    EXPECT_EQ(consumed, 2u);
}
