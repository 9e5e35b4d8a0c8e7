/*
 * Prepares the files that the V4L2 double reads and reads back what it logged. install removes
 * placeholder files left under /dev/video*, creates one empty file per scenario node, writes the
 * scenario under a temporary name and renames it into place, then empties the call log. calls and
 * callsWith read that log; usbCamera builds one node for a scenario.
 */
#include "v4l2_double_control.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace testpeers {

void V4l2Double::install(const nlohmann::json& scenario)
{
    ::mkdir("/tmp/v4l2-double", 0755);
    glob_t found{};
    if (::glob("/dev/video*", 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            // lstat does not follow links, so only regular files are unlinked; a symlink or device
            // node is left alone.
            struct stat st{};
            // Only placeholders: a real device node is never touched.
            if (::lstat(found.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode))
                ::unlink(found.gl_pathv[i]);
        }
    }
    ::globfree(&found);
    for (const auto& node : scenario.value("nodes", nlohmann::json::array()))
        std::ofstream(node.value("path", "")).flush();
    const std::string tmp = std::string(kScenarioPath) + ".tmp";
    // Written beside the target and renamed, so a reader of kScenarioPath sees the whole old or
    // whole new scenario, never a partial one.
    std::ofstream(tmp) << scenario.dump(2);
    std::rename(tmp.c_str(), kScenarioPath);
    clearCalls();
}

std::vector<std::string> V4l2Double::calls()
{
    std::vector<std::string> lines;
    // A missing log yields an empty vector.
    std::ifstream in(kLogPath);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> V4l2Double::callsWith(const std::string& fragment)
{
    std::vector<std::string> kept;
    for (auto& line : calls()) {
        if (line.find(fragment) != std::string::npos)
            kept.push_back(line);
    }
    return kept;
}

void V4l2Double::clearCalls()
{
    std::ofstream(kLogPath, std::ios::trunc).flush();
}

nlohmann::json V4l2Double::usbCamera(const std::string& path, const std::string& card, const std::string& bus)
{
    using nlohmann::json;
    // Each interval is [num, den], so {1, 30} is 1/30 s per frame.
    return {{"path", path},
            {"driver", "uvcvideo"},
            {"card", card},
            {"bus", bus},
            {"formats",
             json::array({{{"fourcc", "YUYV"},
                           {"description", "YUYV 4:2:2"},
                           {"sizes", json::array({{{"width", 640}, {"height", 480}, {"intervals", {{1, 30}, {1, 15}}}},
                                                  {{"width", 320}, {"height", 240}, {"intervals", {{1, 30}}}}})}},
                          {{"fourcc", "MJPG"},
                           {"description", "Motion-JPEG"},
                           {"sizes", json::array({{{"width", 1280}, {"height", 720}, {"intervals", {{1, 30}}}}})}}})}};
}

}  // namespace testpeers
