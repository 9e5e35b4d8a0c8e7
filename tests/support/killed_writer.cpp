/*
 * Kills a child writer in the middle of a save, over and over, counting the changes it makes to
 * the folder through one inotify watch kept for all rounds. Each round forks a saver that loops
 * over save_once and reports every finished save on a pipe. The round waits for the first report,
 * drops the events seen so far, counts new ones, and sends SIGKILL once the round's target is
 * reached. check runs after each kill, and a fatal failure ends the rounds.
 */
#include "killed_writer.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"

namespace testsupport {

namespace {

// The number of file events waiting on `fd`, waiting `timeout_ms` for the first.
int takeEvents(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return 0;
    alignas(inotify_event) char buf[64 * 1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    int count = 0;
    // Each record is a header followed by e->len name bytes. A single read takes at most 64 KiB,
    // so drain calls this until nothing is left.
    for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        ++count;
    }
    return count;
}

void drain(int fd)
{
    while (takeEvents(fd, 0) > 0) {
    }
}

void oneRound(int watch, int kill_after, const std::function<void(int)>& save_once)
{
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    ChildProcess saver([&] {
        for (int i = 0;; ++i) {
            save_once(i);
            if (::write(saved[1], "s", 1) != 1)
                return 1;
        }
        return 0;
    });
    ::close(saved[1]);
    char byte = 0;
    // The read blocks until the first save ends. If the saver dies first, the read sees end of
    // file and started is false.
    const bool started = ::read(saved[0], &byte, 1) == 1;  // one save done: the loop runs
    ::close(saved[0]);
    ASSERT_TRUE(started) << "the saver never saved";
    // Events already queued are dropped, so the count starts within a save that is still running.
    drain(watch);
    for (int seen = 0; seen < kill_after;) {
        const int n = takeEvents(watch, 10000);
        ASSERT_GT(n, 0) << "the saver stopped saving";
        seen += n;
    }
    saver.kill(SIGKILL);
    EXPECT_EQ(saver.wait(), 128 + SIGKILL);
}

}  // namespace

void killWriterAtEachStep(const std::string& dir, int rounds, const std::function<void(int i)>& save_once,
                          const std::function<void()>& check)
{
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE),
              0);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The target cycles from 1 to 8: round 8 gives 1 + 8 % 8 = 1 again.
        oneRound(watch, 1 + round % 8, save_once);
        check();
        drain(watch);
        if (::testing::Test::HasFatalFailure())
            break;
    }
    ::close(watch);
}

}  // namespace testsupport
