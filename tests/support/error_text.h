#pragma once
// The what() of the exception of type E that `body` throws; "" when it
// throws none. Other exception types pass through and fail the test.

#include <exception>
#include <functional>
#include <string>

namespace testsupport {

template <typename E = std::exception>
std::string errorTextOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// The id of the JSON library exception of type E that `body` throws; 0 when
// it throws none.
template <typename E>
int errorIdOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const E& e) {
        return e.id;
    }
    return 0;
}

}  // namespace testsupport
