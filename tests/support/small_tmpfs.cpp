/*
 * Mounts a tmpfs with a byte limit, and optionally an inode limit, over a folder for the object's
 * lifetime, and detaches it in the destructor. Free space and inodes are read back through
 * statvfs, and treeOf lists a folder's entries as sorted relative paths.
 */
#include "small_tmpfs.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

SmallTmpfs::SmallTmpfs(std::string dir, std::uint64_t bytes, std::optional<std::uint64_t> inodes)
    : m_dir(std::move(dir))
{
    std::string options = "mode=0755,size=" + std::to_string(bytes);
    if (inodes)
        options += ",nr_inodes=" + std::to_string(*inodes);
    // On failure the constructor throws, so no object exists and the destructor never unmounts.
    if (::mount("small-tmpfs", m_dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        throw std::runtime_error("mount tmpfs on " + m_dir + ": " + std::strerror(errno));
}

SmallTmpfs::~SmallTmpfs()
{
    ::umount2(m_dir.c_str(), MNT_DETACH);
}

std::uint64_t SmallTmpfs::freeBytes() const
{
    struct statvfs fs {};
    if (::statvfs(m_dir.c_str(), &fs) != 0)
        return 0;
    // f_bavail counts blocks of f_frsize bytes, so 4 blocks of 4096 give 16384.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t SmallTmpfs::freeInodes() const
{
    struct statvfs fs {};
    if (::statvfs(m_dir.c_str(), &fs) != 0)
        return 0;
    return fs.f_favail;
}

std::vector<std::string> treeOf(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    // Any error ends the walk quietly, and the entries gathered so far are kept.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_directory(ec) && !it->is_symlink(ec))
            rel += "/";
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testsupport
