/*
 * Reads and replaces whole files. replaceWholeFile writes the new content to a temporary file
 * beside the target, syncs it, renames it over the target and then syncs the directory, so readers
 * see either the old file or the new one. The helpers retry on EINTR, and ErrnoKeeper keeps the
 * errno of the failing step while clean-up calls run.
 */
#include "tarvex/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarvex {

// For example "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".".
std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Keeps errno across clean-up calls.
class ErrnoKeeper {
public:
    ErrnoKeeper() : m_saved(errno) {}
    ~ErrnoKeeper() { errno = m_saved; }

private:
    int m_saved;
};

}  // namespace

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked; the loop moves past what was written and writes
        // the rest.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ErrnoKeeper keep;
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // content is left untouched unless the whole file was read.
    content = std::move(text);
    return true;
}

int writeTemporaryBeside(const std::string& path, const char* data, size_t size, mode_t mode, std::string& tmp_path)
{
    tmp_path = path + ".XXXXXX";
    // mkostemp fills the six X's in place with a unique suffix, so tmp_path ends up naming the
    // created file; it sits in the target's directory, so the later rename stays within that
    // directory.
    const int fd = ::mkostemp(tmp_path.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fchmod(fd, mode) == 0 && writeAll(fd, data, size) && ::fsync(fd) == 0)
        return fd;
    ErrnoKeeper keep;
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return -1;
}

bool syncDirectoryOf(const std::string& path)
{
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool synced = ::fsync(dir) == 0;
    ErrnoKeeper keep;
    ::close(dir);
    return synced;
}

std::string resolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return path;
    return resolved;
}

bool replaceWholeFile(const std::string& link_or_path, const std::string& content, mode_t mode)
{
    const std::string path = resolvedPath(link_or_path);
    struct stat existing{};
    // An existing file's permission bits win over the mode argument, which then only applies to a
    // new file.
    if (::stat(path.c_str(), &existing) == 0)
        mode = existing.st_mode & 07777;
    std::string tmp_path;
    const int fd = writeTemporaryBeside(path, content.data(), content.size(), mode, tmp_path);
    if (fd < 0)
        return false;
    if (::close(fd) != 0 || ::rename(tmp_path.c_str(), path.c_str()) != 0) {
        ErrnoKeeper keep;
        ::unlink(tmp_path.c_str());
        return false;
    }
    return syncDirectoryOf(path);
}

}  // namespace tarvex
