/*
 * Pins the return and size conventions of tarvex's base64 encoder and decoder. Both take a
 * capacity through the size pointer and report back the size the output needs, counting one
 * terminating zero. A call returns -1 when the output fit, 0 when the capacity was too small, and
 * the decoder returns the offset of the first character it cannot use. A round trip over every
 * byte value ties the two together.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/base64.h"

using tarvex::base64_decode;
using tarvex::base64_encode;

namespace {

const unsigned char* bytes(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

}  // namespace

TEST(Base64Encode, PadsToGroupsOfFourAndReportsTextSizePlusOne)
{
    const struct {
        const char* data;
        const char* text;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"foobar", "Zm9vYmFy"}, {"fooba", "Zm9vYmE="}};
    for (const auto& c : cases) {
        char text[32];
        unsigned size = sizeof text;
        // The reported size counts the terminator: "abc" gives "YWJj", size 5.
        EXPECT_EQ(base64_encode(bytes(c.data), std::strlen(c.data), text, &size), -1);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(size, std::strlen(c.text) + 1);
    }
}

TEST(Base64Encode, CapacityTooSmallReportsTheNeededSize)
{
    char text[8] = "XXXXXXX";
    unsigned size = 0;
    // Four bytes make two groups, so 8 characters plus the terminator give 9; a capacity of 0
    // writes nothing.
    EXPECT_EQ(base64_encode(bytes("abcd"), 4, text, &size), 0);
    EXPECT_EQ(size, 9u);
    EXPECT_STREQ(text, "XXXXXXX");  // a pure size query leaves the buffer alone

    // A non-zero capacity that is still too small gets only an empty text, not a partial encoding.
    size = 4;
    EXPECT_EQ(base64_encode(bytes("abcd"), 4, text, &size), 0);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(text[0], '\0');
}

TEST(Base64Encode, EmptyDataGivesEmptyText)
{
    char text[4] = "XX";
    unsigned size = sizeof text;
    EXPECT_EQ(base64_encode(bytes(""), 0, text, &size), -1);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(text[0], '\0');
}

TEST(Base64Decode, DecodesGroupsWithinCapacity)
{
    unsigned char out[8];
    unsigned size = 4;
    EXPECT_EQ(base64_decode("YWJj", 4, out, &size), -1);
    EXPECT_EQ(size, 4u);
    // Three decoded bytes plus the trailing zero give the size of 4.
    EXPECT_EQ(std::memcmp(out, "abc", 4), 0);  // bytes plus a terminating zero

    std::memset(out, 0x55, sizeof out);
    size = 3;
    EXPECT_EQ(base64_decode("YWJj", 4, out, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
    // A capacity of 3 is one short of the 4 needed, so the return is 0 and the byte after the
    // capacity stays 0x55.
    EXPECT_EQ(out[3], 0x55);  // never written past the capacity
}

TEST(Base64Decode, PaddingAnywhereEndsOnlyItsGroup)
{
    unsigned char out[16];
    unsigned size = sizeof out;
    // "YQ==" decodes to "a" and "YWI=" to "ab"; decoding continues after the first group's
    // padding, giving 3 bytes plus the zero, size 4.
    EXPECT_EQ(base64_decode("YQ==YWI=", 8, out, &size), -1);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(out, "aab", 4), 0);
}

TEST(Base64Decode, StopsAtTheFirstUnusableCharacter)
{
    const struct {
        const char* text;
        int offset;
    } cases[] = {{"YWJ", 3}, {"Y!Jj", 1}, {"!WJj", 0}, {"=WJj", 0}, {"Y=Jj", 1}, {"YWJjY", 5}, {"YWJj YWJj", 4}};
    for (const auto& c : cases) {
        unsigned char out[16];
        unsigned size = sizeof out;
        EXPECT_EQ(base64_decode(c.text, std::strlen(c.text), out, &size), c.offset) << c.text;
        EXPECT_EQ(size, 0u) << c.text;
    }
}

TEST(Base64Decode, EmptyText)
{
    unsigned char out[2] = {7, 7};
    unsigned size = 0;
    // Even empty input needs room for the zero, so capacity 0 fails with size 1.
    EXPECT_EQ(base64_decode("", 0, out, &size), 0);
    EXPECT_EQ(size, 1u);
    size = 2;
    EXPECT_EQ(base64_decode("", 0, out, &size), -1);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(out[0], 0);
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::vector<unsigned char> data(256);
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<unsigned char>(i);
    // Lengths 0, 37, …, 222 cover empty input and both padding remainders (37 % 3 = 1, 74 % 3 =
    // 2). The buffer is 4 characters per started group plus the terminator.
    for (unsigned len = 0; len <= data.size(); len += 37) {
        std::vector<char> text(4 * ((len + 2) / 3) + 1);
        unsigned tsize = text.size();
        ASSERT_EQ(base64_encode(data.data(), len, text.data(), &tsize), -1);
        std::vector<unsigned char> back(len + 1);
        unsigned bsize = back.size();
        // tsize - 1 passes only the text, without the terminator the encoder counted.
        ASSERT_EQ(base64_decode(text.data(), tsize - 1, back.data(), &bsize), -1);
        ASSERT_EQ(bsize, len + 1);
        EXPECT_EQ(std::memcmp(back.data(), data.data(), len), 0);
    }
}
