#include "tarvex/value_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarvex/defaults.h"
#include "tarvex/logger.h"

namespace tarvex {

// The key file is trusted only when no one but root can have written or read
// it: a regular file (not a link), owned by root, no group or other access.
bool readKeyFile(const std::string& path, std::string& password)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_uid != 0 || (st.st_mode & 077) != 0)) {
        Logger::log(level::err, "ignoring %s: it must be owned by root and readable by root only", path.c_str());
        ok = false;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while (ok && (n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    text = text.substr(0, text.find_first_of("\r\n"));
    if (!ok || text.empty())
        return false;
    password = text;
    return true;
}

std::string valuePassword()
{
    std::string password;
    if (readKeyFile(Defaults::bonk_file, password))
        return password;
    return Defaults::bonk;
}

}  // namespace tarvex
