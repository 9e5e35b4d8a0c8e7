#pragma once
// Shell commands in the background for whole-system tests (a camera script,
// a camera peer), each in a session of its own that is ended with the
// object, and waiting for the files they write.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// A shell command in its own session; output to `log_path`.
class Background {
public:
    Background(const std::string& command, const std::string& log_path);
    ~Background();  // ends the whole session and reaps the shell

    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t m_pid = -1;
};

// True once `path` exists and holds `fragment`, within `limit`.
bool waitForFileWith(const std::string& path, const std::string& fragment,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testsupport
