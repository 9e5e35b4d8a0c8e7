/*
 * Checks the library's exception types. Each carries its message through std::exception::what,
 * none derives from another, and lockfile_error is not a std::runtime_error. An http_error built
 * from an int reports its decimal text, and copies keep the message.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tarvex/exceptions.h"

namespace {

template <typename E>
std::string caughtAsStdException(const std::string& message)
{
    try {
        // Throwing by value and catching through the std::exception base shows the type derives
        // from it and keeps the text unchanged.
        throw E(message);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "not caught";
}

}  // namespace

TEST(Exceptions, EveryTypeIsCaughtAsStdExceptionWithItsMessage)
{
    for (const std::string msg : {"", "Failed to read data from shmem", "text with\nnewline"}) {
        EXPECT_EQ(caughtAsStdException<tarvex::modem_error>(msg), msg);
        EXPECT_EQ(caughtAsStdException<tarvex::update_error>(msg), msg);
        EXPECT_EQ(caughtAsStdException<tarvex::http_error>(msg), msg);
        EXPECT_EQ(caughtAsStdException<tarvex::lockfile_error>(msg), msg);
        EXPECT_EQ(caughtAsStdException<tarvex::shmem_error>(msg), msg);
    }
}

TEST(Exceptions, DomainsAreDistinctTypes)
{
    EXPECT_FALSE((std::is_base_of_v<tarvex::modem_error, tarvex::update_error>));
    EXPECT_FALSE((std::is_base_of_v<std::runtime_error, tarvex::lockfile_error>));
    // The shmem_error handler comes first, so reaching it would mean lockfile_error converts to
    // another domain's type.
    try {
        throw tarvex::lockfile_error("x");
    } catch (const tarvex::shmem_error&) {
        FAIL() << "caught by another domain's handler";
    } catch (const tarvex::lockfile_error& e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

TEST(Exceptions, HttpErrorFromStatusIsItsDecimalText)
{
    const struct {
        int status;
        const char* text;
    } cases[] = {{404, "404"}, {0, "0"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto& c : cases)
        EXPECT_STREQ(tarvex::http_error(c.status).what(), c.text);
}

TEST(Exceptions, CopiesKeepTheMessage)
{
    // A copy must carry its own message, readable after construction from the original.
    tarvex::update_error original("update failed");
    tarvex::update_error copy = original;
    EXPECT_STREQ(copy.what(), "update failed");
}
