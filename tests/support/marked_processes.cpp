/*
 * Lists /proc's numeric entries. For each one it splits the environ file at NUL bytes and compares
 * every entry with the one given, reporting the pid together with the first line of its comm file.
 */
#include "marked_processes.h"

#include <filesystem>
#include <sstream>

#include "child_process.h"

namespace testsupport {

std::vector<std::string> processIds()
{
    std::vector<std::string> found;
    for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        // Only all-digit names are processes; "self" and the other entries are skipped.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            found.push_back(name);
    }
    return found;
}

std::vector<std::string> processesMarked(const std::string& entry)
{
    std::vector<std::string> found;
    for (const auto& pid : processIds()) {
        std::istringstream entries(readFile("/proc/" + pid + "/environ"));
        for (std::string each; std::getline(entries, each, '\0');)
            if (each == entry) {
                const std::string name = readFile("/proc/" + pid + "/comm");
                found.push_back(pid + " " + name.substr(0, name.find('\n')));
                break;
            }
    }
    return found;
}

}  // namespace testsupport
