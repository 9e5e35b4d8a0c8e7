#pragma once
// The one process-wide set of viewers, by client id (the "id" of the
// signalling messages). The registry holds the one strong reference to each
// viewer's Client; everything else holds weak ones, so removing the entry is
// what ends a viewer. A removed client is released only after the registry's
// lock is dropped: its teardown (peer connection, tracks, channels) never
// stalls the sample pump or the status loop waiting on this lock.
//
// Viewers that never connect: the signalling side calls removeUnconnected()
// periodically (the status loop, every 2 s) with kConnectDeadline; a client
// not Connected that long after its "request" is removed and logged. Client
// itself keeps no timer for this.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rtc {
class Description;
}
class Client;

class ClientRegistry final {
public:
    using Visitor = std::function<void(const std::string& id, std::shared_ptr<Client> client)>;

    static constexpr std::chrono::seconds kConnectDeadline{30};

    ClientRegistry() = default;
    ~ClientRegistry();
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;

    std::size_t size() const;
    bool empty() const;

    // Adds the entry; an id already present keeps its client and the new one
    // is dropped (the "request" handling removes the id first).
    void insert(const std::string& id, std::shared_ptr<Client> client);
    // Removes the entry of that id, whichever client it holds.
    void remove(const std::string& id);
    // Removes the entry only while it still holds `client`: the teardown of a
    // viewer's old connection must not remove the viewer that reconnected
    // under the same id. True when an entry was removed.
    bool remove(const std::string& id, const std::weak_ptr<Client>& client);

    // Calls `visit` once per entry under the lock, with copies of the id and
    // the pointer. A visitor that throws a std::exception ends the walk with
    // one error line. Visitors must not call the registry and must be short.
    void forEach(const Visitor& visit) const;

    // Hands the description to the client's peer connection; false when no
    // client has the id. Exceptions of the peer connection reach the caller.
    bool setRemoteDescription(const std::string& id, const rtc::Description& description);

    // Removes the clients whose peer connection is Disconnected, Failed or
    // Closed, logging "Cleaning up disconnected client: %s" for each.
    void purgeDisconnected();

    // Removes the clients not Connected `deadline` after they were made,
    // each logged at warn level. Returns how many were removed.
    std::size_t removeUnconnected(std::chrono::steady_clock::duration deadline);

private:
    using Map = std::unordered_map<std::string, std::shared_ptr<Client>>;
    // Takes out the entries for which `drop` is true, under the lock; the
    // caller releases them after.
    template <typename Predicate>
    std::vector<std::shared_ptr<Client>> takeOut(Predicate drop);

    mutable std::mutex m_mutex;
    Map m_clients;
};
