// A program killed while it saves its settings (power cut, watchdog) must
// leave a settings file that reads back as the old or the new document.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/parameters.h"

using nlohmann::json;

namespace {

// Large enough that writing it is not a single instant.
json generation(const std::string& name)
{
    json doc = json::object();
    doc["generation"] = name;
    for (int i = 0; i < 5000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "key%05d", i);
        doc["bulk"][key] = name + "-" + std::to_string(i);
    }
    return doc;
}

// The number of file events waiting on `fd`, waiting `timeout_ms` for the first.
int takeEvents(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return 0;
    alignas(inotify_event) char buf[64 * 1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    int count = 0;
    for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        ++count;
    }
    return count;
}

TEST(ParametersInterruptedSave, KilledSaveLeavesTheOldOrTheNewDocument)
{
    const std::string dir = "/tmp/interrupted-save";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/params.json";
    const json a = generation("A");
    const json b = generation("B");
    testsupport::writeFile(path, a.dump(4), 0600);

    // Every change to the directory's files: the kill lands right after the
    // n-th step of a save (mode change, creation, write, rename ...).
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE),
              0);

    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int saved[2];
        ASSERT_EQ(::pipe(saved), 0);
        testsupport::ChildProcess saver([&] {
            testsupport::LogCapture quiet;  // the missing mirrors are logged on every save
            Parameters params(path, false);
            for (int i = 0;; ++i) {
                params.merge((i % 2 ? a : b).dump());
                params.save();
                if (::write(saved[1], "s", 1) != 1)
                    return 1;
            }
            return 0;
        });
        ::close(saved[1]);
        char byte = 0;
        ASSERT_EQ(::read(saved[0], &byte, 1), 1);  // one save done: the loop runs
        ::close(saved[0]);
        while (takeEvents(watch, 0) > 0) {
        }
        const int kill_after = 1 + round % 8;
        for (int seen = 0; seen < kill_after;) {
            const int n = takeEvents(watch, 10000);
            ASSERT_GT(n, 0) << "the saver stopped saving";
            seen += n;
        }
        saver.kill(SIGKILL);
        EXPECT_EQ(saver.wait(), 128 + SIGKILL);

        const std::string text = testsupport::readFile(path);
        ASSERT_FALSE(text.empty());
        json read_back;
        ASSERT_NO_THROW(read_back = json::parse(text));
        EXPECT_TRUE(read_back == a || read_back == b) << "generation " << read_back.value("generation", "?");

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        while (takeEvents(watch, 0) > 0) {
        }
    }
    ::close(watch);
}

}  // namespace
