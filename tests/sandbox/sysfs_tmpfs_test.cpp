// sandbox: --tmpfs /sys/class/tarvex-sandbox-check
// A private folder below a sysfs folder the host does not have (as the I2C
// tests ask for /sys/class/i2c-dev): kernels that lay no overlay on sysfs
// still give it, and the host's other entries stay where they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

TEST(SandboxSysfs, AFolderTheHostLacksIsMadeBesideTheHostsEntries)
{
    const fs::path mine = "/sys/class/tarvex-sandbox-check";
    ASSERT_TRUE(fs::is_directory(mine));
    std::ofstream(mine / "bus") << "1\n";
    std::ifstream back(mine / "bus");
    std::string line;
    ASSERT_TRUE(std::getline(back, line));
    EXPECT_EQ(line, "1");

    // The host's classes are still there, with their devices.
    EXPECT_TRUE(fs::exists("/sys/class/net/lo"));
    EXPECT_TRUE(fs::exists("/sys/class/tty"));
}
