// The sandbox's --pid, as scripts/run.sh uses it (a sandbox inside this
// test's own): a daemon started inside in a session of its own ends with the
// sandbox, whether the program exits or the sandbox's caller is killed, and
// the folder --fresh-root made is gone afterwards, also when the namespace
// could not be made.

#include <gtest/gtest.h>

#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
    const char* program;  // run in the sandbox after the daemon is started
    bool killCaller;
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

int rootFolders()
{
    glob_t found{};
    const int count = ::glob("/tmp/pidns-test.*", 0, nullptr, &found) == 0 ? static_cast<int>(found.gl_pathc) : 0;
    ::globfree(&found);
    return count;
}

class SandboxPidNamespace : public ::testing::TestWithParam<Ending> {};

}  // namespace

TEST_P(SandboxPidNamespace, NothingStartedInsideOutlivesTheSandbox)
{
    const std::string mark = "PIDNS_TEST_MARK=" + std::string(GetParam().name);
    // The caller: a shell waiting for the sandbox, as run.sh does.
    testsupport::PeerProcess caller({"/usr/bin/env", mark, "/bin/sh", "-c",
                                     std::string(TARVEX_SANDBOX_BIN) +
                                         " --fresh-root /tmp/pidns-test.XXXXXX --pid -- /bin/sh -c "
                                         "'setsid sleep 300 < /dev/null > /dev/null 2>&1 & echo ready; " +
                                         GetParam().program + "'; echo ended"});
    ASSERT_TRUE(caller.waitFor("ready", 10s));
    EXPECT_EQ(rootFolders(), 1);
    if (GetParam().killCaller) {
        EXPECT_GE(testsupport::processesMarked(mark).size(), 4u);  // the caller, the sandbox, its init, the daemon
        ::kill(caller.pid(), SIGKILL);
    } else {
        EXPECT_TRUE(caller.waitFor("ended", 10s));
    }
    testsupport::waitUntil([&] { return testsupport::processesMarked(mark).empty() && rootFolders() == 0; }, 10s,
                           100ms);
    EXPECT_EQ(testsupport::processesMarked(mark), std::vector<std::string>{});
    EXPECT_EQ(rootFolders(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, SandboxPidNamespace,
                         ::testing::Values(Ending{"program_exits", "exit 0", false},
                                           Ending{"caller_killed", "while :; do sleep 1; done", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without CAP_SYS_ADMIN the PID namespace is refused before any supervisor
// exists to remove the root folder: the sandbox fails, the folder goes.
TEST(SandboxPidNamespaceRefused, LeavesNoRootFolder)
{
    testsupport::PeerProcess sandbox({"/usr/bin/setpriv", "--bounding-set", "-sys_admin", "--inh-caps", "-sys_admin",
                                      "--", TARVEX_SANDBOX_BIN, "--fresh-root", "/tmp/pidns-test.XXXXXX", "--pid",
                                      "--", "/bin/true"});
    EXPECT_EQ(sandbox.wait(10s), 125);
    EXPECT_EQ(rootFolders(), 0);
}
