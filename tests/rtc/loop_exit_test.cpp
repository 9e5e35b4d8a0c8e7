// A program that starts the network thread and ends at once must end: the
// loop's quit can come before the thread has started running the loop.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "impl/glib_loop.hpp"

namespace {

// Exit status of the child, or -1 when it had not ended after `limit`.
int waitWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace

TEST(NetworkThread, AProgramThatEndsRightAfterStartingItEnds)
{
    for (int i = 0; i < 50; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rtc::impl::loopContext();
            std::exit(0);  // runs the static destructors, the loop's among them
        }
        ASSERT_EQ(waitWithin(pid, std::chrono::seconds(5)), 0) << "run " << i;
    }
}
