#pragma once
// The raw end of a loopback TCP connection for the fuzz targets that play a
// WebSocket peer byte by byte: blocking sockets, every wait bounded (by the
// CPU time the process gets, see hang_guard.h), any failure of the harness
// itself a trap. An input's connection ends with the harness's half-close,
// so every wait has an answer well within its bound unless the code under
// test holds on to a finished connection.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hang_guard.h"

namespace loopback {

// Far beyond the CPU time a loopback exchange of a few kilobytes takes;
// reaching it means the code under test never let go.
constexpr std::chrono::seconds kBound{20};

// Whether `done` came to hold within kBound.
template <class Predicate>
bool waitFor(Predicate done)
{
    const fuzzguard::HangGuard guard(kBound);
    while (!done()) {
        if (guard.expired())
            return false;
        ::usleep(200);
    }
    return true;
}

// Entries of a /proc/self folder; with `prefix`, only the symbolic links
// whose target starts with it.
inline int entries(const std::string& folder, const std::string& prefix = {})
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        __builtin_trap();
    int count = 0;
    char target[64];
    while (const dirent* entry = ::readdir(dir)) {
        if (prefix.empty()) {
            ++count;
            continue;
        }
        const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix))
            ++count;
    }
    ::closedir(dir);
    return count;
}

// Sockets and threads of this process: a connection or a thread the code
// under test kept after an input shows up here. (libFuzzer opens pipes of
// its own now and then, so other descriptors do not count.)
struct Census {
    int sockets = 0;
    int threads = 0;

    static Census now() { return {entries("/proc/self/fd", "socket:"), entries("/proc/self/task")}; }
    bool operator==(const Census&) const = default;
};

inline sockaddr_in address(std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// A listening socket on 127.0.0.1 at a free port.
inline int listenOnLoopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = address(0);
    socklen_t length = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        __builtin_trap();
    port = ntohs(at.sin_port);
    return fd;
}

inline int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = address(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        __builtin_trap();
    return fd;
}

// Waits until `fd` has something to read (true) or `bound` expired (false).
template <class Bound>
bool readable(int fd, const Bound& bound)
{
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, static_cast<int>(fuzzguard::kSlice.count()))) == 0) {
        if (bound.expired())
            return false;
    }
    return ready == 1;
}

// The next connection on `listener`, or -1 when none came within kBound.
inline int acceptOne(int listener)
{
    if (!readable(listener, fuzzguard::HangGuard(kBound)))
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Writes what the peer still takes: a peer that closed early (a refused
// request) ends the writing, which is no fault of either side.
inline void writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads into `into` until the peer closes its side (true) or `bound`
// expires (false): a fuzzguard::HangGuard, or a fuzzguard::WallBound for a
// moment given to an answer that need not come. `enough` ends the reading
// early (true) once it holds.
template <class Enough, class Bound>
bool readUntilEnd(int fd, std::string& into, Enough enough, const Bound& bound)
{
    char buffer[4096];
    while (!enough(into)) {
        if (!readable(fd, bound))
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;  // the end, or a reset: the peer let go either way
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

template <class Enough>
bool readUntilEnd(int fd, std::string& into, Enough enough)
{
    return readUntilEnd(fd, into, enough, fuzzguard::HangGuard(kBound));
}

inline bool readUntilEnd(int fd, std::string& into)
{
    return readUntilEnd(fd, into, [](const std::string&) { return false; });
}

}  // namespace loopback
