/*
 * Creates executable shell scripts that append their path and first argument to a shared log and
 * exit with a chosen code, and reads that log back; every path written must lie on a tmpfs, and
 * the created scripts and the log are removed with the object.
 */
#include "fake_init_scripts.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "tarvex/command_runner.h"
#include "tarvex/system_ctl.h"
#include "tarvex/whole_file.h"

namespace testsupport {

namespace {

// Refuses to write outside the sandbox's tmpfs mounts.
void requireTmpfs(const std::string& path)
{
    struct statfs fs{};
    // A failing statfs, for example on a missing directory, is refused like a non-tmpfs one.
    if (::statfs(tarvex::directoryOf(path).c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        throw std::runtime_error("fake init script outside a tmpfs: " + path);
}

}  // namespace

FakeInitScripts::FakeInitScripts(std::string log_path) : m_log_path(std::move(log_path))
{
    // Removing a leftover log makes calls() start empty.
    requireTmpfs(m_log_path);
    ::unlink(m_log_path.c_str());
}

FakeInitScripts::~FakeInitScripts()
{
    for (const auto& path : m_created)
        ::unlink(path.c_str());
    ::unlink(m_log_path.c_str());
}

void FakeInitScripts::add(const std::string& path, int exit_code)
{
    requireTmpfs(path);
    {
        std::ofstream script(path, std::ios::trunc);
        script << "#!/bin/sh\n"
               << "echo \"$0 $1\" >> " << shell_quote(m_log_path) << "\n"
               << "exit " << exit_code << "\n";
        if (!script)
            throw std::runtime_error("cannot write fake init script " + path);
    }
    if (::chmod(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make fake init script executable: " + path);
    // Recorded only once the script is written and executable, so the destructor removes only
    // scripts that were fully made.
    m_created.push_back(path);
}

void FakeInitScripts::addAllServices()
{
    for (const auto& [service, script] : SystemCtl::m_busybox_table) {
        // Services without an init script are skipped.
        if (!script.empty())
            add(script);
    }
}

std::vector<std::string> FakeInitScripts::calls() const
{
    std::vector<std::string> lines;
    std::ifstream log(m_log_path);
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

void FakeInitScripts::clearCalls()
{
    ::unlink(m_log_path.c_str());
}

}  // namespace testsupport
