// sandbox: --net
// The registry of viewers: which entry an operation touches (a viewer that
// reconnected under the same id must survive its predecessor's teardown), and
// that a removed viewer is torn down only after the registry's lock is
// dropped, so no teardown stalls the sample pump or the status loop.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <stdexcept>
#include <string>

#include "client.h"
#include "client_registry.h"
#include "log_capture.h"
#include "rtc/rtc.hpp"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<Client> newClient()
{
    return std::make_shared<Client>(std::make_shared<rtc::PeerConnection>());
}

std::shared_ptr<Client> closedClient()
{
    auto client = newClient();
    client->peerConnection()->close();
    return client;
}

// A client whose release asks the registry from another thread: if the
// release happens under the registry's lock, the question cannot be answered
// while the deleter waits, and `releasedUnderLock` is set.
struct ReleaseProbe {
    ClientRegistry* registry = nullptr;
    bool released = false;
    bool releasedUnderLock = false;
    // Kept here, not waited for in the deleter: under the lock that would hang.
    std::future<std::size_t> answer;

    std::shared_ptr<Client> client()
    {
        return std::shared_ptr<Client>(new Client(std::make_shared<rtc::PeerConnection>()), [this](Client* c) {
            answer = std::async(std::launch::async, [r = registry] { return r->size(); });
            releasedUnderLock = answer.wait_for(500ms) != std::future_status::ready;
            released = true;
            delete c;
        });
    }
};

std::set<std::string> ids(const ClientRegistry& registry)
{
    std::set<std::string> out;
    registry.forEach([&out](const std::string& id, const std::shared_ptr<Client>&) { out.insert(id); });
    return out;
}

}  // namespace

TEST(ClientRegistry, InsertKeepsTheClientAlreadyRegisteredUnderTheId)
{
    ClientRegistry registry;
    auto first = newClient();
    registry.insert("viewer", first);
    registry.insert("viewer", newClient());
    EXPECT_EQ(registry.size(), 1u);
    registry.forEach([&](const std::string&, const std::shared_ptr<Client>& c) { EXPECT_EQ(c, first); });
}

TEST(ClientRegistry, RemovalOfAnOldConnectionSparesTheViewerThatReconnected)
{
    ClientRegistry registry;
    auto old = newClient();
    registry.insert("viewer", old);
    std::weak_ptr<Client> oldRef = old;
    registry.remove("viewer");  // the "request" handling replaces it
    auto current = newClient();
    registry.insert("viewer", current);

    // The old connection's Closed handler runs late, on the queue.
    EXPECT_FALSE(registry.remove("viewer", oldRef));
    old.reset();
    EXPECT_FALSE(registry.remove("viewer", oldRef)) << "an expired pointer matches nothing";
    EXPECT_EQ(ids(registry), std::set<std::string>{"viewer"});

    EXPECT_TRUE(registry.remove("viewer", std::weak_ptr<Client>(current)));
    EXPECT_TRUE(registry.empty());
    EXPECT_FALSE(registry.remove("absent", std::weak_ptr<Client>(current)));
    registry.remove("absent");  // nothing to do, nothing thrown
}

TEST(ClientRegistry, RemovedClientIsReleasedAfterTheLockIsDropped)
{
    // Each way out of the registry, with the probe's client as the one leaving.
    const std::vector<std::pair<const char*, std::function<void(ClientRegistry&, std::shared_ptr<Client>)>>> cases = {
        {"remove by id", [](ClientRegistry& r, std::shared_ptr<Client> c) {
             r.insert("a", std::move(c));
             r.remove("a");
         }},
        {"remove only this client", [](ClientRegistry& r, std::shared_ptr<Client> c) {
             std::weak_ptr<Client> w = c;
             r.insert("a", std::move(c));
             EXPECT_TRUE(r.remove("a", w));
         }},
        {"refused insert", [](ClientRegistry& r, std::shared_ptr<Client> c) {
             r.insert("a", newClient());
             r.insert("a", std::move(c));
         }},
        {"purge of a closed connection", [](ClientRegistry& r, std::shared_ptr<Client> c) {
             c->peerConnection()->close();
             r.insert("a", std::move(c));
             r.purgeDisconnected();
         }},
        {"never connected", [](ClientRegistry& r, std::shared_ptr<Client> c) {
             r.insert("a", std::move(c));
             EXPECT_EQ(r.removeUnconnected(0s), 1u);
         }},
    };
    for (const auto& [name, leave] : cases) {
        SCOPED_TRACE(name);
        ClientRegistry registry;
        ReleaseProbe probe;
        probe.registry = &registry;
        leave(registry, probe.client());
        EXPECT_TRUE(probe.released);
        EXPECT_FALSE(probe.releasedUnderLock);
    }
}

TEST(ClientRegistry, SetRemoteDescriptionReachesOnlyARegisteredClient)
{
    ClientRegistry registry;
    const rtc::Description answer("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n",
                                  "answer");
    EXPECT_FALSE(registry.setRemoteDescription("absent", answer));

    // A client that has made no offer refuses an answer: the call reached its
    // peer connection, and the exception reaches the caller.
    registry.insert("viewer", newClient());
    EXPECT_THROW(registry.setRemoteDescription("viewer", answer), std::exception);
    EXPECT_EQ(registry.size(), 1u);
}

TEST(ClientRegistry, VisitorThatThrowsEndsTheWalkWithOneErrorLine)
{
    ClientRegistry registry;
    for (const char* id : {"a", "b", "c"})
        registry.insert(id, newClient());
    testsupport::LogCapture log;
    int visited = 0;
    registry.forEach([&](const std::string&, const std::shared_ptr<Client>&) {
        if (++visited == 2)
            throw std::runtime_error("visitor failed");
    });
    EXPECT_EQ(visited, 2);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains(tarvex::level::err, "visitor failed"));
    EXPECT_EQ(registry.size(), 3u);
}

TEST(ClientRegistry, PurgeRemovesOnlyEndedConnections)
{
    ClientRegistry registry;
    registry.insert("live", newClient());
    registry.insert("ended", closedClient());
    testsupport::LogCapture log;
    registry.purgeDisconnected();
    EXPECT_EQ(ids(registry), std::set<std::string>{"live"});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Cleaning up disconnected client: ended");
    EXPECT_EQ(log.lines()[0].lvl, tarvex::level::info);
}

TEST(ClientRegistry, ViewerNotConnectedByTheDeadlineIsRemovedAndLogged)
{
    ClientRegistry registry;
    registry.insert("slow", newClient());
    testsupport::LogCapture log;
    EXPECT_EQ(registry.removeUnconnected(ClientRegistry::kConnectDeadline), 0u) << "just asked: still has time";
    EXPECT_EQ(registry.size(), 1u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(registry.removeUnconnected(10ms), 1u);
    EXPECT_TRUE(registry.empty());
    EXPECT_TRUE(log.contains(tarvex::level::warn, "'slow' not connected"));
}
