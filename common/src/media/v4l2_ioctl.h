#pragma once
// The V4L2 ioctl call shared by the scanner, the device and capture: retried
// when a signal interrupts it.

#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace tarvex::media {

inline int v4l2Ioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// A text of a driver's fixed-size field: up to its first zero byte, never
// past the field.
template <std::size_t N>
std::string fieldText(const unsigned char (&field)[N])
{
    std::size_t n = 0;
    while (n < N && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace tarvex::media
