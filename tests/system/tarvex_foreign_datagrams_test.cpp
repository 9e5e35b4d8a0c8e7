// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// Datagrams from strangers on the client's server socket: dropped without
// cutting short the wait for the server and without counting as its
// silence, so a connected client stays connected.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "flight_link_lab.h"

using namespace lab;

TEST(TarvexForeignDatagrams, JunkOnTheServerSocketDoesNotDisconnectTheClient)
{
    // The server answers every 200 ms.
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000",
                            acceptingServer({{{"heartbeat", {{"every_ms", 200}, {"time", "7"}}}}}));
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab;
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();
    ASSERT_TRUE(waitUntil([&] { return !server->received().empty(); }, 5s));
    const int client_port = server->received().back()["port"];

    // Junk at 50 datagrams a second from another sender on the same host.
    std::atomic<bool> junk_on{true};
    std::thread junk([&] {
        while (junk_on) {
            sendDatagram("127.0.0.1", client_port, {0xFD, 0x09, 0x00, 0x00, 0x00, 0xFF, 0xBE, 0x00, 0x00, 0x00});
            std::this_thread::sleep_for(20ms);
        }
    });
    bool stayed = true;
    const auto end = std::chrono::steady_clock::now() + 12s;
    while (stayed && std::chrono::steady_clock::now() < end) {
        stayed = std::string(lab.record().status_str) == "Connected";
        std::this_thread::sleep_for(100ms);
    }
    junk_on = false;
    junk.join();

    EXPECT_TRUE(stayed) << lab.programLog().substr(0, 6000);
    EXPECT_FALSE(lab.logHas("Server not response"));
    EXPECT_TRUE(lab.logHas("not the server, dropped"));
    EXPECT_LE(lab.logCount("not the server, dropped"), 14u) << "one line a second, not one per datagram";
}
