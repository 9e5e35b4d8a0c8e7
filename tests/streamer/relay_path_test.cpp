// The relay's path matcher gives what the ECMAScript pattern gives, on paths
// the regex engine can take; and it takes paths on which that engine, which
// recurses once per character, would overflow the stack.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "relay_path.h"

namespace {

std::optional<RelayPath> byRegex(const std::string& path)
{
    static const std::regex pattern(R"(^/connect\?name=(\S+)&partnerName=(\S+)$)");
    std::smatch m;
    if (!std::regex_match(path, m, pattern))
        return std::nullopt;
    return RelayPath{m[1].str(), m[2].str()};
}

}  // namespace

TEST(RelayPath, MatchesLikeThePattern)
{
    const char* const cases[] = {
        "/connect?name=dev&partnerName=GSdev",
        "/connect?name=a&partnerName=b&partnerName=c",   // the name runs to the last separator
        "/connect?name=a&partnerName=b&partnerName=",    // ... that leaves a partner
        "/connect?name=&partnerName=a&partnerName=b",    // empty first: the name is "&partnerName=a"
        "/connect?name=&partnerName=b",
        "/connect?name=a&partnerName=",
        "/connect?partnerName=b&name=a",
        "/extra/connect?name=a&partnerName=b",
        "/connect?name=a&partnerName=b ",
        "/connect?name=a b&partnerName=c",
        "/connect?name=a\t&partnerName=b",
        "/connect?name=a&partnerName=b\n",
        "/connect?name=a\v&partnerName=b",
        "/connect?name=%20&partnerName=%41",              // nothing is decoded
        "/connect?name=\xc3\xa9&partnerName=\x80\xff",
        "/connect?name=a&partnerName=b#x",
        "/Connect?name=a&partnerName=b",
        "/connect?name=a&partnername=b",
        "/connect?name=a&&partnerName=b",
        "/connect?name=a",
        "/connect?name=",
        "",
        "/connect?name=a&partnerName=b&x=1",
    };
    for (const std::string path : cases) {
        SCOPED_TRACE(path);
        const auto expected = byRegex(path);
        const auto got = matchRelayPath(path);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (got) {
            EXPECT_EQ(got->name, expected->name);
            EXPECT_EQ(got->partnerName, expected->partnerName);
        }
    }
    EXPECT_EQ(matchRelayPath(std::string("/connect?name=a\0b&partnerName=c", 31))->name, std::string("a\0b", 3));
}

TEST(RelayPath, LongPathNeedsNoDeepStack)
{
    // Run on a 64 KiB stack: the regex engine overflowed 512 KiB at 4,000 characters.
    const std::string name(100000, 'n');
    const std::string path = "/connect?name=" + name + "&partnerName=GS" + name;
    std::optional<RelayPath> result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    struct Job {
        const std::string* path;
        std::optional<RelayPath>* result;
    } job{&path, &result};
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      *j->result = matchRelayPath(*j->path);
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->name, name);
    EXPECT_EQ(result->partnerName, "GS" + name);
}
