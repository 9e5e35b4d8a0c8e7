#pragma once
// The library's exception types: one per failure domain, each carrying a
// message and nothing else. None derives from another, so a catcher can tell
// the domains apart; a handler for std::exception catches them all.

#include <exception>
#include <string>

#define TARVEX_MESSAGE_EXCEPTION(name)                                          \
    class name : public std::exception {                                        \
    public:                                                                     \
        explicit name(const std::string& message) : m_message(message) {}       \
        const char* what() const noexcept override { return m_message.c_str(); } \
                                                                                \
    private:                                                                    \
        std::string m_message;                                                  \
    }

namespace tarvex {

TARVEX_MESSAGE_EXCEPTION(modem_error);
TARVEX_MESSAGE_EXCEPTION(update_error);
TARVEX_MESSAGE_EXCEPTION(lockfile_error);
TARVEX_MESSAGE_EXCEPTION(shmem_error);

class http_error : public std::exception {
public:
    explicit http_error(const std::string& message) : m_message(message) {}
    // The message is the status code's decimal text, e.g. "404".
    explicit http_error(const int& status) : m_message(std::to_string(status)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace tarvex

#undef TARVEX_MESSAGE_EXCEPTION
