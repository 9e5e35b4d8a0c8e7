// sandbox: --net
// A program whose first use of the layer is a WebSocket server (the relay,
// the signalling tests) makes the io thread before any callback queue. That
// thread posts the sockets' events to the callback pool until the very end,
// so at exit the pool must still be there while the io thread runs: a post
// into a pool already destroyed locks a destroyed mutex.
//
// The child registers a probe with atexit() after the server exists and
// before any socket: it runs after whatever was made later has gone, and
// before what was made earlier. The layer's threads are told by their names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "child_process.h"
#include "rtc/rtc.hpp"

namespace {

using namespace std::chrono_literals;

int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(task.path() / "comm") >> comm;
        count += comm == name;
    }
    return count;
}

// 0: the pool's threads still run beside the io thread; 3: the io thread
// runs on without them.
void probeAtExit()
{
    const bool ioThread = threadsNamed("rtc-websocket") > 0;
    const bool pool = threadsNamed("rtc-pool") > 0;
    _exit(ioThread && !pool ? 3 : 0);
}

TEST(WebSocketExit, TheCallbackPoolOutlivesTheIoThreadOfAServerMadeFirst)
{
    // Forked before this process has touched the layer: the child makes its
    // statics in the order a program would.
    testsupport::ChildProcess child([] {
        rtc::WebSocketServerConfiguration config;
        config.port = 0;
        config.bindAddress = "127.0.0.1";
        auto* server = new rtc::WebSocketServer(config);  // kept to the end, like a program's
        std::atexit(probeAtExit);
        auto* client = new rtc::WebSocket();
        std::promise<void> opened;
        client->onOpen([&opened] { opened.set_value(); });
        client->open("ws://127.0.0.1:" + std::to_string(server->port()) + "/");
        if (opened.get_future().wait_for(10s) != std::future_status::ready)
            return 2;
        std::exit(0);  // the statics go, the probe among them
    });
    EXPECT_EQ(child.wait(30s), 0) << "3: the io thread ran on after the callback pool had gone";
}

}  // namespace
