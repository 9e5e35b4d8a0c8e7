#include "files_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tarvex/logger.h"
#include "tarvex/whole_file.h"

using tarvex::Logger;
using tarvex::level;

FilesUpdater::FilesUpdater(DeviceMount& from, DeviceMount& to, const Files& files) : from(from), to(to), files(files)
{
}

namespace {

[[noreturn]] void throwMountError(const DeviceMount& mount)
{
    char text[256];
    std::snprintf(text, sizeof text, "Failed mount device '%s' to dir '%s'", mount.getDevice().c_str(),
                  mount.getDir().c_str());
    throw std::runtime_error(text);
}

// A link is recreated under a temporary name and renamed over the target.
bool copyLink(const std::string& source, const std::string& target)
{
    std::string destination(PATH_MAX, '\0');
    const ssize_t n = ::readlink(source.c_str(), destination.data(), destination.size() - 1);
    if (n < 0)
        return false;
    destination.resize(static_cast<size_t>(n));
    const std::string tmp = target + ".tmp-link";
    ::unlink(tmp.c_str());
    if (::symlink(destination.c_str(), tmp.c_str()) != 0)
        return false;
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return tarvex::syncDirectoryOf(target);
}

}  // namespace

bool FilesUpdater::copyPreserved(const std::string& source, const std::string& target)
{
    struct stat st{};
    if (::lstat(source.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return copyLink(source, target);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::string content;
    if (!tarvex::readWholeFile(source, content))
        return false;
    if (!tarvex::replaceWholeFile(target, content, st.st_mode & 07777))
        return false;
    // An existing target keeps its own mode; the source's mode is the one
    // that must survive (an init script stays executable).
    return ::chmod(target.c_str(), st.st_mode & 07777) == 0;
}

int FilesUpdater::update()
{
    if (from.mount() != 0)
        throwMountError(from);
    if (to.mount() != 0)
        throwMountError(to);
    int failures = 0;
    for (const auto& [source, destination] : files) {
        const std::string src = from.getDir() + source;
        const std::string dst = to.getDir() + destination;
        Logger::log(level::info, "Copy '%s' -> '%s'", src.c_str(), dst.c_str());
        if (!copyPreserved(src, dst)) {
            Logger::log(level::err, "Failed to copy: '%s'", std::strerror(errno));
            ++failures;
        }
    }
    ::sync();
    return failures;
}
