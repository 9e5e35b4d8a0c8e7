#pragma once
// Viewers in network namespaces of their own (aiortc and chromium skip
// loopback candidates), joined to the test's namespace by a veth pair:
// 10.77.0.1 on our side, 10.77.0.2 on the viewer's.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "peer_process.h"
#include "wait_until.h"

namespace viewerlab {

inline void sh(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::string netnsOf(pid_t pid)
{
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net").string();
}

// Our end of the veth pair, 10.77.0.1; the other end waits for the viewer.
inline void makeVeth()
{
    sh("ip link set lo up && ip link add rv0 type veth peer name rv1 && ip addr add 10.77.0.1/24 dev rv0 && "
       "ip link set rv0 up");
}

// Moves the other end into the network namespace of `pid`, as 10.77.0.2.
inline void moveVethInto(pid_t pid)
{
    const auto own = netnsOf(getpid());
    ASSERT_TRUE(testsupport::waitUntil([&] { return netnsOf(pid) != own; }, testsupport::kPeerReadyLimit))
        << "the viewer has no network namespace of its own";
    sh("ip link set rv1 netns " + std::to_string(pid));
    sh("nsenter -t " + std::to_string(pid) +
       " -n sh -c 'ip addr add 10.77.0.2/24 dev rv1 && ip link set rv1 up && ip link set lo up'");
}

}  // namespace viewerlab
