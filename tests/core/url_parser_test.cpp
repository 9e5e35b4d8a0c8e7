#include "tarvex/url_parser.h"

#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    URL expected;
};

URL url(const char* scheme, const char* login, const char* password, const char* host, int port, const char* path,
        const char* parameters, const char* anchor)
{
    return URL{scheme, login, password, host, port, path, parameters, anchor};
}

void expectSame(const URL& got, const URL& want, const std::string& text)
{
    EXPECT_EQ(got.scheme, want.scheme) << text;
    EXPECT_EQ(got.login, want.login) << text;
    EXPECT_EQ(got.password, want.password) << text;
    EXPECT_EQ(got.host, want.host) << text;
    EXPECT_EQ(got.port, want.port) << text;
    EXPECT_EQ(got.path, want.path) << text;
    EXPECT_EQ(got.parameters, want.parameters) << text;
    EXPECT_EQ(got.anchor, want.anchor) << text;
}

TEST(UrlParser, SplitsUrlsIntoTheirParts)
{
    const Case cases[] = {
        // Nothing but scheme and host: the defaults, whatever the scheme.
        {"rtsp://camera", url("rtsp", "", "", "camera", 554, "/", "", "")},
        {"https://api.example.com", url("https", "", "", "api.example.com", 554, "/", "", "")},
        {"rtsp://user:secret@10.0.0.5:8554/live/main?res=hd&fps=30#top",
         url("rtsp", "user", "secret", "10.0.0.5", 8554, "/live/main", "res=hd&fps=30", "top")},
        {"http://example.com:80", url("http", "", "", "example.com", 80, "/", "", "")},
        {"rtsp://example.com:80/x", url("rtsp", "", "", "example.com", 80, "/x", "", "")},
        {"ftp://user:@host/file", url("ftp", "user", "", "host", 554, "/file", "", "")},
        {"ftp://user@host", url("ftp", "user", "", "host", 554, "/", "", "")},
        {"wss://a:b:c@host/", url("wss", "a", "b:c", "host", 554, "/", "", "")},
        {"http://host?q=1", url("http", "", "", "host", 554, "/", "q=1", "")},
        {"http://host#frag", url("http", "", "", "host", 554, "/", "", "frag")},
        {"http://host/p?#", url("http", "", "", "host", 554, "/p", "", "")},
        {"svn+ssh.x-y://h:0/", url("svn+ssh.x-y", "", "", "h", 0, "/", "", "")},
        // No upper limit of 65535, as long as the value fits an int.
        {"rtsp://h:70000", url("rtsp", "", "", "h", 70000, "/", "", "")},
        {"rtsp://h:2147483647", url("rtsp", "", "", "h", 2147483647, "/", "", "")},
        {"rtsp://h:0000000000000000000000080", url("rtsp", "", "", "h", 80, "/", "", "")},
        {"http://host/a#b?c", url("http", "", "", "host", 554, "/a", "", "b?c")},
    };
    for (const auto& c : cases) {
        const auto got = URLParser::parse_url(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        expectSame(*got, c.expected, c.text);
    }
}

TEST(UrlParser, RejectsTextsThatAreNotWholeUrls)
{
    const char* rejected[] = {
        "",
        "camera",
        "rtsp:/camera",
        "rtsp:camera",
        "1rtsp://camera",
        "rtsp://camera:",
        "rtsp://camera:/path",
        "rtsp://camera:80a",
        "rtsp://[::1]:554/",
        "rtsp://",
        "rtsp:///path",
        " rtsp://camera",
    };
    for (const char* text : rejected)
        EXPECT_FALSE(URLParser::parse_url(text).has_value()) << '"' << text << '"';
}

TEST(UrlParser, PortBeyondIntGivesNoResultInsteadOfThrowing)
{
    for (const char* text : {"rtsp://h:2147483648", "rtsp://h:99999999999999999999999/x"}) {
        std::optional<URL> got;
        EXPECT_NO_THROW(got = URLParser::parse_url(text)) << text;
        EXPECT_FALSE(got.has_value()) << text;
    }
}

TEST(UrlParser, RefusesOverlongTextBeforeMatching)
{
    // Long enough to exhaust the stack of the regular-expression engine if
    // it were ever matched; refused by its length alone.
    const std::string hostile = "rtsp://" + std::string(2'000'000, 'a');
    EXPECT_FALSE(URLParser::parse_url(hostile).has_value());

    const std::string prefix = "rtsp://host/";
    const std::string at_limit = prefix + std::string(URLParser::kMaxLength - prefix.size(), 'p');
    ASSERT_TRUE(URLParser::parse_url(at_limit).has_value());
    EXPECT_EQ(URLParser::parse_url(at_limit)->path.size(), URLParser::kMaxLength - prefix.size() + 1);
    EXPECT_FALSE(URLParser::parse_url(at_limit + "p").has_value());
}

TEST(UrlParser, MatchesWorstCaseTextsUpToTheLimit)
{
    // Each fills the limit with what one group takes (or almost takes): the
    // shapes that make the engine recurse or backtrack the most.
    auto fill = [](const std::string& prefix, char c, const std::string& suffix = "") {
        return prefix + std::string(URLParser::kMaxLength - prefix.size() - suffix.size(), c) + suffix;
    };
    EXPECT_TRUE(URLParser::parse_url(fill("rtsp://", 'h')).has_value());
    EXPECT_TRUE(URLParser::parse_url(fill("rtsp://h?", '?')).has_value());
    EXPECT_TRUE(URLParser::parse_url(fill("rtsp://h#", '#')).has_value());
    EXPECT_TRUE(URLParser::parse_url(fill("rtsp://u:", ':', "@h")).has_value());
    EXPECT_FALSE(URLParser::parse_url(fill("rtsp://u:", ':')).has_value());  // "@" never comes
    EXPECT_FALSE(URLParser::parse_url(fill("rtsp://h:", '9')).has_value());  // beyond an int
}

std::string printed(const URL& u)
{
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    URLParser::print_url(u);
    std::cout.rdbuf(old);
    return out.str();
}

TEST(UrlParser, PrintsEveryFieldAndMarksEmptyOnes)
{
    EXPECT_EQ(printed(url("rtsp", "", "", "camera", 554, "/", "", "")),
              "Scheme: rtsp\nLogin: <none>\nPassword: <none>\nHost: camera\nPort: 554\nPath: /\n"
              "Parameters: <none>\nAnchor: <none>\n" +
                  std::string(40, '-') + "\n");
    EXPECT_EQ(printed(url("", "u", "", "", 1, "", "q", "a")),
              "Scheme: \nLogin: u\nPassword: <none>\nHost: \nPort: 1\nPath: \nParameters: q\nAnchor: a\n" +
                  std::string(40, '-') + "\n");
}

TEST(UrlParser, PrintingNeverShowsThePassword)
{
    const auto parsed = URLParser::parse_url("rtsp://admin:hunter2@cam/");
    ASSERT_TRUE(parsed.has_value());
    const std::string text = printed(*parsed);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("Password: ********\n"), std::string::npos) << text;
}

}  // namespace
