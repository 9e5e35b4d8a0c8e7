/*
 * Replaces files so a power cut never leaves a part: each source is written under a fixed
 * temporary name beside its target, flushed, renamed over it, and the folder is flushed too.
 * replaceWithCopy picks the way by the source's own type: a symbolic link is made again from its
 * readlink text, and a regular file is streamed and given its mode. installTree walks a tree,
 * making folders and sending every other entry through replaceWithCopy. Failures return false with
 * errno from the failing call.
 */
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "tarvex/logger.h"
#include "tarvex/whole_file.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// Renames `tmp` over `target` and flushes the folder; removes `tmp` when
// that fails.
bool putInPlace(const std::string& tmp, const std::string& target)
{
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // errno is saved around the unlink so the caller sees why the rename failed, not the
        // cleanup's result.
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    // Without flushing the folder, the rename itself could be lost in a power cut, leaving the old
    // file.
    return tarvex::syncDirectoryOf(target);
}

bool replaceWithLink(const std::string& source, const std::string& target)
{
    // readlink does not end the text with a NUL, so one byte is kept spare and the string is then
    // cut to the n bytes returned.
    std::string destination(PATH_MAX, '\0');
    const ssize_t n = ::readlink(source.c_str(), destination.data(), destination.size() - 1);
    if (n < 0)
        return false;
    destination.resize(static_cast<size_t>(n));
    // A leftover from an interrupted run is removed first, or symlink would fail with EEXIST.
    const std::string tmp = target + ".tmp-link";
    ::unlink(tmp.c_str());
    if (::symlink(destination.c_str(), tmp.c_str()) != 0)
        return false;
    return putInPlace(tmp, target);
}

// Streams `in` into `out`; false with errno set.
bool copyContent(int in, int out)
{
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!tarvex::writeAll(out, buf.data(), static_cast<size_t>(n)))
            return false;
    }
}

bool replaceWithFile(const std::string& source, const std::string& target, mode_t mode)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // A fixed name beside the target: a copy cut short by a stop or a power
    // cut is taken over by the next install of that file, never left behind.
    const std::string tmp = target + ".tmp-copy";
    ::unlink(tmp.c_str());
    // O_EXCL with O_NOFOLLOW creates the file fresh after the unlink, and a link placed there
    // meanwhile is not followed. It stays 0600 until fchmod gives it the source's mode.
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    // The fsync comes before the rename, so the data is on disk once the name points at it.
    // Short-circuiting keeps errno from the first failing step.
    bool ok = copyContent(in, out) && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    int saved = errno;
    // A failing close can report a delayed write error, so it counts only when the earlier steps
    // succeeded; otherwise the first error stays.
    if (::close(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    ::close(in);
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return putInPlace(tmp, target);
}

}  // namespace

bool replaceWithCopy(const std::string& source, const std::string& target)
{
    struct stat st{};
    if (::lstat(source.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return replaceWithLink(source, target);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // Only the permission, setuid, setgid and sticky bits are passed on; the owner is not copied.
    return replaceWithFile(source, target, st.st_mode & 07777);
}

bool installTree(const std::string& from, const std::string& to, std::string& failed)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(from, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& src = it->path();
        // Each entry's path relative to `from` is rebuilt under `to`: with `from` /a, the entry
        // /a/b/c goes to to/b/c.
        const std::string dst = (fs::path(to) / src.lexically_relative(from)).string();
        const auto kind = fs::symlink_status(src, ec).type();
        if (ec)
            break;
        if (kind == fs::file_type::directory) {
            if (fs::is_directory(dst, ec))  // a link to a folder is entered, as cp does
                continue;
            // A false return without an error code is reported as EEXIST.
            if (!fs::create_directory(dst, ec) || ec) {
                failed = dst;
                errno = ec ? ec.value() : EEXIST;
                return false;
            }
            fs::permissions(dst, fs::status(src).permissions(), ec);
            continue;
        }
        if (!replaceWithCopy(src.string(), dst)) {
            failed = dst;
            return false;
        }
        Logger::log(level::info, "Installed %s", dst.c_str());
    }
    // A failure of the walk itself, rather than of one entry, is reported with the source root.
    if (ec) {
        failed = from;
        errno = ec.value();
        return false;
    }
    ::sync();
    return true;
}
