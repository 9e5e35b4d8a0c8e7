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
//
// The other way round, the pool's callbacks post into the io loop (a send, a
// close): a callback still running at exit, or a socket whose last reference
// goes with a callback the exit drops, must not post into an io loop already
// freed, nor into a pool that is dropping its tasks under its own lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "rtc/rtc.hpp"
#include "wait_until.h"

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

// A server on a free loopback port, kept to the end like a program's.
rtc::WebSocketServer* newLoopbackServer()
{
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    return new rtc::WebSocketServer(config);
}

TEST(WebSocketExit, TheCallbackPoolOutlivesTheIoThreadOfAServerMadeFirst)
{
    // Forked before this process has touched the layer: the child makes its
    // statics in the order a program would.
    testsupport::ChildProcess child([] {
        auto* server = newLoopbackServer();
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

// One per thread of the callback pool: with all of them held in a callback,
// the events that come next wait in the pool's queue.
constexpr int kHeldCallbacks = 4;

// The server's sockets, kept by the program, and how many of their message
// callbacks are running.
struct ServerSide {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
    int inCallback = 0;
};

TEST(WebSocketExit, CallbacksThatSendAndCallbacksDroppedWhileTheProgramExits)
{
    testsupport::ChildProcess child([] {
        auto* server = newLoopbackServer();
        auto* side = new ServerSide;
        server->onClient([side](std::shared_ptr<rtc::WebSocket> socket) {
            std::weak_ptr<rtc::WebSocket> weak = socket;
            socket->onMessage([side, weak](rtc::message_variant) {
                {
                    std::lock_guard lock(side->mutex);
                    ++side->inCallback;
                }
                side->changed.notify_all();
                // The reply goes while the exit waits for this callback, once
                // the exit has ended the io thread and, 300 ms on, has surely
                // done what it does next.
                testsupport::waitUntil([] { return threadsNamed("rtc-websocket") == 0; }, 20s);
                std::this_thread::sleep_for(300ms);
                if (auto socket = weak.lock())
                    socket->send("reply");
            });
            std::lock_guard lock(side->mutex);
            side->sockets.push_back(std::move(socket));
        });
        const std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/";
        const auto openAndWait = [&url](rtc::WebSocket& socket) {
            std::promise<void> opened;
            socket.onOpen([&opened] { opened.set_value(); });
            socket.open(url);
            const bool open = opened.get_future().wait_for(10s) == std::future_status::ready;
            socket.onOpen(nullptr);
            return open;
        };
        std::vector<rtc::WebSocket*> senders;
        for (int i = 0; i < kHeldCallbacks; ++i) {
            senders.push_back(new rtc::WebSocket());
            if (!openAndWait(*senders.back()))
                return 2;
        }
        // Held only by a callback the exit drops: it goes, and closes, then.
        auto heldByCallback = std::make_shared<rtc::WebSocket>();
        if (!openAndWait(*heldByCallback))
            return 2;
        for (auto* sender : senders)
            sender->send("ping");
        {
            std::unique_lock lock(side->mutex);
            if (!side->changed.wait_for(lock, 10s, [side] { return side->inCallback == kHeldCallbacks; }))
                return 2;
        }
        // Its open event waits in the pool's queue, the only holder of the
        // socket once the program has let it go.
        auto dropped = std::make_shared<rtc::WebSocket>();
        dropped->onOpen([heldByCallback] {});
        heldByCallback.reset();
        dropped->open(url);
        if (!testsupport::waitUntil([&dropped] { return dropped->isOpen(); }, 10s))
            return 2;
        dropped.reset();
        // The io thread busy too while the program exits.
        const std::string payload(16 * 1024, 'x');
        for (int round = 0; round < 32; ++round)
            for (auto* sender : senders)
                sender->send(payload);
        std::exit(0);
    });
    const int code = child.wait(60s);
    EXPECT_EQ(code, 0) << "1: a sanitizer report (a post into a freed io loop or pool); -1: no exit within 60 s "
                          "(a pool locking its own lock again); 2: the sockets did not open";
}

}  // namespace
