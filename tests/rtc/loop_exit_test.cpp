// A program that starts the network thread and ends at once must end: the
// loop's quit can come before the thread has started running the loop.
//
// Each child is one more chance at that race. An exit that lost the quit
// never ends; a sound one takes half a second under the sanitizers (a leak
// check at every exit) and several on a loaded machine. The limit tells the
// two apart, and a few children end side by side, so that the whole test
// keeps within its time even when each of them is slow.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "impl/glib_loop.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kChildren = 50;
constexpr std::size_t kSideBySide = 5;
constexpr auto kHang = 60s;

struct Child {
    pid_t pid;
    int run;
    std::chrono::steady_clock::time_point started;
};

// The children still running; killed and reaped when the test gives up.
struct Running {
    std::vector<Child> children;

    ~Running()
    {
        for (const auto& child : children) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
        }
    }
};

pid_t startChild()
{
    const pid_t pid = fork();
    if (pid == 0) {
        rtc::impl::loopContext();
        std::exit(0);  // runs the static destructors, the loop's among them
    }
    return pid;
}

}  // namespace

TEST(NetworkThread, AProgramThatEndsRightAfterStartingItEnds)
{
    Running running;
    int started = 0;
    int ended = 0;
    while (ended < kChildren) {
        while (started < kChildren && running.children.size() < kSideBySide) {
            const pid_t pid = startChild();
            ASSERT_GE(pid, 0);
            running.children.push_back({pid, started++, std::chrono::steady_clock::now()});
        }
        for (auto it = running.children.begin(); it != running.children.end();) {
            int status = 0;
            if (waitpid(it->pid, &status, WNOHANG) == it->pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << it->run << ": " << status;
                it = running.children.erase(it);
                ++ended;
                continue;
            }
            ASSERT_LT(std::chrono::steady_clock::now() - it->started, kHang)
                << "run " << it->run << " had not ended after " << kHang.count() << " s";
            ++it;
        }
        std::this_thread::sleep_for(5ms);
    }
}
