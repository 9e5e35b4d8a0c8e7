// The sandbox's --pid, as scripts/run.sh uses it (a sandbox inside this
// test's own): a daemon started inside in a session of its own ends with the
// sandbox, whether the program exits or the sandbox's caller is killed, and
// the folder --fresh-root made is gone afterwards, also when the namespace
// could not be made.
//
// Each case makes its root folders under a prefix of its own, so cases run
// side by side do not count each other's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "marked_processes.h"
#include "wait_until.h"
#include "peer_process.h"

using namespace std::chrono_literals;

namespace {

struct Ending {
    const char* name;
    // Run in the sandbox after the daemon is started; its standard input is
    // the test's go-ahead (a line once the test has looked).
    const char* program;
    bool killCaller;
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

// The --fresh-root template of a case, and the folders made from it.
std::string rootTemplate(const std::string& prefix)
{
    return "/tmp/pidns-test-" + prefix + ".XXXXXX";
}

int rootFolders(const std::string& prefix)
{
    glob_t found{};
    const std::string pattern = "/tmp/pidns-test-" + prefix + ".*";
    const int count = ::glob(pattern.c_str(), 0, nullptr, &found) == 0 ? static_cast<int>(found.gl_pathc) : 0;
    ::globfree(&found);
    return count;
}

// A FIFO the test holds open both ways (so the other side's open does not
// block), whose line lets the program inside go on.
class GoAhead {
public:
    explicit GoAhead(std::string path) : m_path(std::move(path))
    {
        if (::mkfifo(m_path.c_str(), 0600) == 0)
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~GoAhead()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    GoAhead(const GoAhead&) = delete;
    GoAhead& operator=(const GoAhead&) = delete;
    bool valid() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }
    bool give() const { return ::write(m_fd, "go\n", 3) == 3; }

private:
    std::string m_path;
    int m_fd = -1;
};

class SandboxPidNamespace : public ::testing::TestWithParam<Ending> {};

}  // namespace

TEST_P(SandboxPidNamespace, NothingStartedInsideOutlivesTheSandbox)
{
    const std::string name = GetParam().name;
    const std::string mark = "PIDNS_TEST_MARK=" + name;
    GoAhead go("/tmp/pidns-go-" + name);
    ASSERT_TRUE(go.valid()) << go.path() << ": " << std::strerror(errno);
    // The caller: a shell waiting for the sandbox, as run.sh does. The
    // program inside waits for the test's line before it ends, so the root
    // folder is looked at while the sandbox surely lives.
    testsupport::PeerProcess caller({"/usr/bin/env", mark, "/bin/sh", "-c",
                                     std::string(TARVEX_SANDBOX_BIN) + " --fresh-root " + rootTemplate(name) +
                                         " --pid -- /bin/sh -c "
                                         "'setsid sleep 300 < /dev/null > /dev/null 2>&1 & echo ready; " +
                                         GetParam().program + "' < " + go.path() + "; echo ended"});
    // Hang guards only: each step takes milliseconds on a quiet machine.
    ASSERT_TRUE(caller.waitFor("ready", testsupport::kPeerReadyLimit));
    EXPECT_EQ(rootFolders(name), 1);
    if (GetParam().killCaller) {
        EXPECT_GE(testsupport::processesMarked(mark).size(), 4u);  // the caller, the sandbox, its init, the daemon
        ::kill(caller.pid(), SIGKILL);
    } else {
        ASSERT_TRUE(go.give());
        EXPECT_TRUE(caller.waitFor("ended", testsupport::kPeerReadyLimit));
    }
    testsupport::waitUntil([&] { return testsupport::processesMarked(mark).empty() && rootFolders(name) == 0; },
                           testsupport::kPeerReadyLimit, 100ms);
    EXPECT_EQ(testsupport::processesMarked(mark), std::vector<std::string>{});
    EXPECT_EQ(rootFolders(name), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, SandboxPidNamespace,
                         ::testing::Values(Ending{"program_exits", "read go; exit 0", false},
                                           Ending{"caller_killed", "while :; do sleep 1; done", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without CAP_SYS_ADMIN the PID namespace is refused before any supervisor
// exists to remove the root folder: the sandbox fails, the folder goes.
TEST(SandboxPidNamespaceRefused, LeavesNoRootFolder)
{
    testsupport::PeerProcess sandbox({"/usr/bin/setpriv", "--bounding-set", "-sys_admin", "--inh-caps", "-sys_admin",
                                      "--", TARVEX_SANDBOX_BIN, "--fresh-root", rootTemplate("refused"), "--pid",
                                      "--", "/bin/true"});
    EXPECT_EQ(sandbox.wait(testsupport::kPeerReadyLimit), 125);
    EXPECT_EQ(rootFolders("refused"), 0);
}
