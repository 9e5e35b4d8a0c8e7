// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s
// <regex> when optimising with the sanitizers on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tarvex/url_parser.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// The pattern the parser follows, matched by the standard engine: fine for
// short texts, the reference for the hand-written matcher.
std::optional<URL> byPattern(const std::string& text)
{
    static const std::regex pattern(
        R"(^([a-zA-Z][a-zA-Z0-9+.-]*)://(?:([^:@/]+)(?::([^@/]*))?@)?([^:/?#]+)(?::(\d+))?(/[^?#]*)?(?:\?([^#]*))?(?:#(.*))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern))
        return std::nullopt;
    URL u;
    u.scheme = m[1].str();
    u.login = m[2].str();
    u.password = m[3].str();
    u.host = m[4].str();
    if (m[5].matched) {
        const std::string digits = m[5].str();
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u.port);
        if (ec != std::errc() || ptr != digits.data() + digits.size())
            return std::nullopt;
    }
    if (m[6].matched)
        u.path = m[6].str();
    u.parameters = m[7].str();
    u.anchor = m[8].str();
    return u;
}

// Texts built from the characters that delimit the parts, so every way of
// choosing (or failing to choose) the user part, port, path, query and anchor
// comes up.
TEST(UrlParser, GivesTheSameResultsAsThePatternOnShortTexts)
{
    const std::string alphabet = std::string("a1:/@?#.\n\r-", 12) + std::string(1, '\0') + "\xC3";
    const std::string prefixes[] = {"rtsp://", "h://", "a+b://", "1a://", "rtsp:/", "", "x://u:p@"};
    std::mt19937 random(7);
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = prefixes[random() % std::size(prefixes)];
        const size_t length = random() % 12;
        for (size_t k = 0; k < length; ++k)
            text += alphabet[random() % alphabet.size()];
        const auto want = byPattern(text);
        const auto got = URLParser::parse_url(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(text);
        if (want) {
            ++matched;
            expectSame(*got, *want, testing::PrintToString(text));
        }
    }
    EXPECT_GT(matched, 2000);  // the texts do reach every part
}

// Programs parse URLs on worker threads with small stacks, and a URL may come
// from the server: no text, however long, may need more than a few KiB.
TEST(UrlParser, LongTextsParseOnASmallStack)
{
    constexpr size_t kLong = 1 << 20;
    struct Long {
        std::string text;
        bool matches;
        size_t part_size;  // size of the part that takes up the text
    };
    auto fill = [&](const std::string& prefix, char c, const std::string& suffix = "") {
        return prefix + std::string(kLong, c) + suffix;
    };
    const std::vector<Long> cases = {
        {fill("rtsp://", 'h'), true, kLong},               // host
        {fill("rtsp://h/", 'p'), true, kLong + 1},         // path, with its "/"
        {fill("rtsp://h?", '?'), true, kLong},             // parameters
        {fill("rtsp://h#", '#'), true, kLong},             // anchor
        {fill("rtsp://u:", ':', "@h"), true, kLong},       // password
        {fill("rtsp://", 'u', "@h"), true, kLong},         // login
        {fill("rtsp://u:", ':'), false, 0},                // "@" never comes
        {fill("rtsp://h:", '9'), false, 0},                // a port beyond an int
        {fill("rtsp://h#", '\n'), false, 0},               // the anchor takes no line end
        {fill("", 's'), false, 0},                         // a scheme without "://"
        {fill("rtsp://u@", '@', ":x"), false, 0},          // no port digits after all
    };
    std::vector<std::optional<URL>> results(cases.size());

    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    struct Job {
        const std::vector<Long>* cases;
        std::vector<std::optional<URL>>* results;
    } job{&cases, &results};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      for (size_t i = 0; i < j->cases->size(); ++i)
                          (*j->results)[i] = URLParser::parse_url((*j->cases)[i].text);
                      return nullptr;
                  },
                  &job),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);

    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(results[i].has_value(), cases[i].matches) << "case " << i;
        if (!results[i])
            continue;
        const URL& u = *results[i];
        const size_t largest = std::max({u.login.size(), u.password.size(), u.host.size(), u.path.size(),
                                         u.parameters.size(), u.anchor.size()});
        EXPECT_EQ(largest, cases[i].part_size) << "case " << i;
    }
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
