#pragma once
// Watches the kernel's link announcements of one interface for a down.

#include <cstdint>

namespace uplink {

// Whether an interface's link went down between construction and
// went_down(). The routes read right after a lease are its record only when
// the link stayed up while it was taken: a link set down and up at once,
// just after the event script put the lease's routes in, leaves the address
// and the prefix route the kernel puts back on every up, and a record of
// these alone never misses the others.
class LinkDownWatch {
public:
    // Listens to the kernel's link announcements from here on.
    explicit LinkDownWatch(int32_t index);
    ~LinkDownWatch();
    LinkDownWatch(const LinkDownWatch&) = delete;
    LinkDownWatch& operator=(const LinkDownWatch&) = delete;

    // True when the link went down or the interface was deleted since
    // construction, or announcements were lost in between (too many at
    // once), as nothing then tells that it stayed up. False when it could
    // not listen at all (logged): the routes read are then the record, as
    // a lease every poll would be worse.
    bool went_down();

private:
    int m_socket = -1;
    int32_t m_index;
    bool m_down = false;
};

}  // namespace uplink
