/*
 * Checks the INI dialect in tarvex::ini. parseDocument turns text into a JSON object of
 * lower-cased sections, with "" for keys before any header, each holding string values. parseLine
 * classifies one line, given whether a key came before it. writeDocument renders such an object
 * back as text. Repeated keys and repeated or re-cased headers merge, with values joined by a line
 * feed. Text written by writeDocument reads back to the same values.
 */
#include <string>

#include <gtest/gtest.h>

#include "tarvex/ini_document.h"

using nlohmann::json;
using tarvex::ini::LineKind;
using tarvex::ini::parseDocument;
using tarvex::ini::parseLine;
using tarvex::ini::writeDocument;

TEST(IniDocument, ReadsTheDialectOfTheMirroredFiles)
{
    struct Case {
        const char* what;
        std::string text;
        json expected;
    };
    // A ";" starts an inline comment only after a blank, or right after the separator once blanks
    // are skipped. A ";" at the very start of a value or inside a word is kept, and "#" is a
    // comment only at the start of a line.
    const Case cases[] = {
        {"keys before any header", "ssid=a\ninterface=wlan0\n", {{"", {{"interface", "wlan0"}, {"ssid", "a"}}}}},
        {"names are lower-cased", "[Video.Source]\nRotation=0\n", {{"video.source", {{"rotation", "0"}}}}},
        {"comments and blank lines", "# c\n; c\n\n  # indented\nk=v\n", {{"", {{"k", "v"}}}}},
        {"colon separates too", "k : v\n", {{"", {{"k", "v"}}}}},
        {"blanks around key and value", "  k  =  some value  \r\n", {{"", {{"k", "some value"}}}}},
        {"inline comment after a blank", "k=v ; note\n", {{"", {{"k", "v"}}}}},
        {"inline comment right after the separator", "k= ;note\nj =\t; note\n", {{"", {{"j", ""}, {"k", ""}}}}},
        {"semicolon first in a value stays", "k=;v\n", {{"", {{"k", ";v"}}}}},
        {"semicolon inside a word stays", "k=a;b\n", {{"", {{"k", "a;b"}}}}},
        {"hash inside a value stays", "k=a #b\n", {{"", {{"k", "a #b"}}}}},
        {"value with equals signs", "k=a=b\n", {{"", {{"k", "a=b"}}}}},
        {"empty value", "k=\n", {{"", {{"k", ""}}}}},
        {"repeated key joined by LF", "k=1\nk=2\n", {{"", {{"k", "1\n2"}}}}},
        {"repeated header merges", "[s]\na=1\n[t]\nb=2\n[S]\na=3\n",
         {{"s", {{"a", "1\n3"}}}, {"t", {{"b", "2"}}}}},
        {"indented line continues", "k=1\n  2\n", {{"", {{"k", "1\n2"}}}}},
        {"header without keys gives nothing", "[empty]\n[s]\nk=v\n", {{"s", {{"k", "v"}}}}},
        {"error lines are skipped", "garbage\n[broken\nk=v\n", {{"", {{"k", "v"}}}}},
        {"byte-order mark skipped", "\xEF\xBB\xBFk=v\n", {{"", {{"k", "v"}}}}},
        {"no final line feed", "k=v", {{"", {{"k", "v"}}}}},
        {"empty text", "", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseDocument(c.text), c.expected);
    }
}

// A reader with a fixed line buffer would cut these lines and read the rest
// as a line of its own, turning part of a value into a key.
TEST(IniDocument, AnOverLongLineStaysOneKeyWithItsWholeValue)
{
    // The value is 3240 bytes, with "ssid=evil" starting at byte 231, and the key is 80 bytes.
    // Both must come back whole.
    const std::string long_value = std::string(230, 'a') + " ssid=evil" + std::string(3000, 'b');
    const std::string long_key = std::string(80, 'k');
    const json document = parseDocument("[video.0]\nosd=" + long_value + "\n" + long_key + "=1\nwidth=480\n");
    EXPECT_EQ(document, (json{{"video.0", {{"osd", long_value}, {long_key, "1"}, {"width", "480"}}}}));
}

TEST(IniDocument, ClassifiesSingleLines)
{
    struct Case {
        const char* line;
        // after_key says a key came before this line. Only then is an indented line a
        // continuation: "  k=v" without a key before it is a key, while "  [s]" after a key is
        // continued text, not a header.
        bool after_key;
        LineKind kind;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"", false, LineKind::Blank, "", ""},
        {"   ", true, LineKind::Blank, "", ""},
        {"# x=1", false, LineKind::Comment, "", ""},
        {"[ s ]", false, LineKind::Section, " s ", ""},
        {"[s ;c]", false, LineKind::Error, "", ""},
        {"Key = Value", false, LineKind::Key, "Key", "Value"},
        {"  more", true, LineKind::Continuation, "", "more"},
        {"  k=v", false, LineKind::Key, "k", "v"},
        {"  [s]", true, LineKind::Continuation, "", "[s]"},
        {"no separator", false, LineKind::Error, "", ""},
        {"a ;b=c", false, LineKind::Error, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto line = parseLine(c.line, c.after_key);
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_EQ(line.name, c.name);
        EXPECT_EQ(line.value, c.value);
    }
}

TEST(IniDocument, WritesSectionsInByteOrderEachFollowedByAnEmptyLine)
{
    const json document = {
        {"video.source", {{"rotation", "0"}, {"enable_venc_0", "1"}}},
        {"video.0", {{"width", "480"}, {"buffer_size", "76800"}}},
        {"", {{"ssid", "net"}}},
        {"not a section", "skipped"},
    };
    // Sections come out in byte order: "" before "video.0" before "video.source", since '0' (0x30)
    // sorts before 's' (0x73). Keys inside each section are sorted too.
    EXPECT_EQ(writeDocument(document, " = "),
              "ssid = net\n\n"
              "[video.0]\nbuffer_size = 76800\nwidth = 480\n\n"
              "[video.source]\nenable_venc_0 = 1\nrotation = 0\n\n");
    EXPECT_EQ(writeDocument(json{{"", {{"k", "v"}}}}, "="), "k=v\n\n");
    // Read back, a blank before the ";" would make the value a comment.
    EXPECT_EQ(writeDocument(json{{"", {{"k", ";v"}, {"j", "a;b"}}}}, " = "), "j = a;b\nk =;v\n\n");
    EXPECT_EQ(parseDocument("k =;v\n"), (json{{"", {{"k", ";v"}}}}));
    // A null document writes nothing at all, not even the trailing empty line.
    EXPECT_EQ(writeDocument(json(), "="), "");
}

TEST(IniDocument, WritingAValueThatIsNotTextFails)
{
    try {
        writeDocument(json{{"s", {{"k", 5}}}}, "=");
        FAIL() << "no exception";
    } catch (const json::type_error& e) {
        // 302 is nlohmann's type_error when a value is read as a string but holds a number.
        EXPECT_EQ(e.id, 302);
    }
}
