#include "tarvex/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "tarvex/exceptions.h"
#include "tarvex/whole_file.h"

using tarvex::lockfile_error;

namespace {

void pause(int ms)
{
    if (ms < 1)
        return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// True when `fd` is still the file that `path` names (through its links): a
// writer may have replaced it while we waited for the lock.
bool stillLinked(int fd, const std::string& path)
{
    struct stat held{}, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

FileLock::FileLock(const std::string& path, int pause_ms, int retries, mode_t mode, bool (*giveUp)())
    : m_path(path), m_pause_ms(pause_ms), m_retries(retries)
{
    for (int attempt = 0;; ++attempt) {
        if (m_fd < 0) {
            m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
            if (m_fd < 0)
                throw lockfile_error("Failed to open lock file: " + path);
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            if (stillLinked(m_fd, path)) {
                // Replacements go beside the file itself, not beside a link
                // to it, so that the link keeps naming the file.
                m_target = tarvex::resolvedPath(path);
                return;
            }
            // Locked a file that has since been replaced: open the new one.
            ::close(m_fd);
            m_fd = -1;
        }
        const bool givenUp = giveUp && giveUp();
        if (attempt >= retries || givenUp) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
            throw lockfile_error("Failed to acquire lock on file: " + path + " after " +
                                 std::to_string(givenUp ? attempt : retries) + " retries" +
                                 (givenUp ? " (given up: stopping)" : ""));
        }
        pause(pause_ms);
    }
}

FileLock::~FileLock()
{
    if (m_fd != -1) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

void FileLock::writeToFile(const std::string& data)
{
    replaceContent(data.data(), data.size());
}

void FileLock::writeToFile(const std::vector<char>& data)
{
    replaceContent(data.data(), data.size());
}

// Writes a locked temporary file beside the target, flushes it, and renames it
// over the target: readers see the old content or the new, never a torn file.
// The lock moves to the new file, so this object keeps exclusive access.
void FileLock::replaceContent(const char* data, size_t size)
{
    if (m_fd == -1)
        throw lockfile_error("File descriptor is invalid");

    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        throw lockfile_error("Failed to write to file");

    std::string tmp_path;
    const int tmp = tarvex::writeTemporaryBeside(m_target, data, size, st.st_mode & 07777, tmp_path);
    if (tmp < 0)
        throw lockfile_error("Failed to write to file");
    // Locked before it gets the name, so no one else can lock it first.
    if (::flock(tmp, LOCK_EX | LOCK_NB) != 0 || (::geteuid() == 0 && ::fchown(tmp, st.st_uid, st.st_gid) != 0)) {
        ::close(tmp);
        ::unlink(tmp_path.c_str());
        throw lockfile_error("Failed to write to file");
    }
    if (::rename(tmp_path.c_str(), m_target.c_str()) != 0) {
        ::close(tmp);
        ::unlink(tmp_path.c_str());
        throw lockfile_error("Failed to write to file");
    }
    ::close(m_fd);  // releases the lock on the replaced file
    m_fd = tmp;
    if (!tarvex::syncDirectoryOf(m_target))
        throw lockfile_error("Failed to sync file");
}

bool FileLock::setMode(mode_t mode)
{
    return m_fd != -1 && ::fchmod(m_fd, mode) == 0;
}

void FileLock::appendToFile(const std::string& data)
{
    if (m_fd == -1)
        throw lockfile_error("File descriptor is invalid");
    if (::lseek(m_fd, 0, SEEK_END) == -1)
        throw lockfile_error("Failed to seek in file");
    if (!tarvex::writeAll(m_fd, data.data(), data.size()))
        throw lockfile_error("Failed to write to file");
    if (::fsync(m_fd) != 0)
        throw lockfile_error("Failed to sync file");
}

std::vector<char> FileLock::readAll()
{
    if (m_fd == -1)
        throw lockfile_error("File descriptor is invalid");
    if (::lseek(m_fd, 0, SEEK_SET) == -1)
        throw lockfile_error("Failed to seek in file");
    std::vector<char> content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n == 0)
            return content;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw lockfile_error("Failed to read from file");
        }
        content.insert(content.end(), buf, buf + n);
    }
}

std::string FileLock::readFromFile()
{
    const std::vector<char> content = readAll();
    return std::string(content.begin(), content.end());
}

std::vector<char> FileLock::readBinaryFromFile()
{
    return readAll();
}
