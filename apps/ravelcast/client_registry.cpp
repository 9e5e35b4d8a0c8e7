/*
 * Keeps the program's map from client id to Client behind one mutex, held only for the map work.
 * Lookups copy the pointer out, removals move it out, and any call into a Client or its peer
 * connection runs after the lock is gone. Both sweeps go through takeOut, which erases the
 * matching entries and returns their pointers so that the caller drops them outside the lock.
 */
#include "client_registry.h"

#include <exception>
#include <utility>
#include <vector>

#include "client.h"
#include "streamer_globals.h"
#include "rtc/description.hpp"
#include "rtc/peerconnection.hpp"
#include "tarvex/logger.h"

namespace {

// A client with no peer connection is never treated as gone, so purgeDisconnected leaves it in
// place.
bool isGone(const Client& client)
{
    const auto& pc = client.peerConnection();
    if (!pc)
        return false;
    const auto state = pc->state();
    return state == rtc::PeerConnection::State::Disconnected || state == rtc::PeerConnection::State::Failed ||
           state == rtc::PeerConnection::State::Closed;
}

}  // namespace

ClientRegistry::~ClientRegistry() = default;

std::size_t ClientRegistry::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.size();
}

bool ClientRegistry::empty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.empty();
}

void ClientRegistry::insert(const std::string& id, std::shared_ptr<Client> client)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients.try_emplace(id, client);
    }
    // A refused client is released with `client`, outside the lock.
}

void ClientRegistry::remove(const std::string& id)
{
    std::shared_ptr<Client> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return;
        // Moving first leaves an empty pointer in the entry, so erase destroys nothing; the Client
        // ends with removed when the function returns.
        removed = std::move(it->second);
        m_clients.erase(it);
    }
    // `removed` goes here, after the lock: the teardown runs without it.
}

bool ClientRegistry::remove(const std::string& id, const std::weak_ptr<Client>& client)
{
    // An expired pointer cannot be the entry's client: the entry keeps it alive.
    const auto expected = client.lock();
    if (!expected)
        return false;
    std::shared_ptr<Client> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_clients.find(id);
        // Compares the stored pointer with the live one taken from the weak reference, so only
        // that exact object matches.
        if (it == m_clients.end() || it->second != expected)
            return false;
        removed = std::move(it->second);
        m_clients.erase(it);
    }
    return true;
}

void ClientRegistry::forEach(const Visitor& visit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only std::exception is caught; anything else propagates, and the guard still releases the
    // lock.
    try {
        for (const auto& [id, client] : m_clients)
            visit(std::string(id), client);
    } catch (const std::exception& e) {
        tarvex::Logger::log(tarvex::level::err, "%s", e.what());
    }
}

bool ClientRegistry::setRemoteDescription(const std::string& id, const rtc::Description& description)
{
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_clients.find(id);
        if (it == m_clients.end())
            return false;
        // This copy keeps the client alive even if another thread removes its entry before the
        // call below.
        client = it->second;
    }
    // The peer connection is called on our own reference, outside the lock,
    // so its handlers may use the registry and nobody waits on the DTLS set-up.
    if (const auto& pc = client->peerConnection())
        pc->setRemoteDescription(rtc::Description(description));
    return true;
}

template <typename Predicate>
std::vector<std::shared_ptr<Client>> ClientRegistry::takeOut(Predicate drop)
{
    std::vector<std::shared_ptr<Client>> removed;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        // Entries holding a null pointer are never offered to the predicate and always stay.
        if (it->second && drop(it->first, *it->second)) {
            removed.push_back(std::move(it->second));
            // erase returns the next iterator, which keeps the walk valid while removing.
            it = m_clients.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

void ClientRegistry::purgeDisconnected()
{
    auto removed = takeOut([](const std::string& id, const Client& client) {
        if (!isGone(client))
            return false;
        tarvex::Logger::log(tarvex::level::info, "Cleaning up disconnected client: %s", id.c_str());
        return true;
    });
    // Dropping the vector here, after takeOut has returned and its lock is gone, ends the taken
    // clients.
    removed.clear();
}

std::size_t ClientRegistry::removeUnconnected(std::chrono::steady_clock::duration deadline)
{
    // One time for the whole sweep: with a 30 s deadline, a client made 31 s ago and not connected
    // is removed, one made 29 s ago stays.
    const auto now = std::chrono::steady_clock::now();
    auto removed = takeOut([&](const std::string& id, const Client& client) {
        if (client.isConnected() || now - client.createdAt() < deadline)
            return false;
        tarvex::Logger::log(tarvex::level::warn, "Client '%s' not connected %lld s after its request: removed",
                            id.c_str(),
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
        return true;
    });
    return removed.size();
}

ClientRegistry clientRegistry;
