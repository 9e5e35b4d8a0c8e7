// sandbox: --overlay /usr/bin
// The MS2107 tool's command lines, run against a recording ms-tools-cli.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "tarvex/ms_tool.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

using Strings = std::vector<std::string>;

const std::string kImages = "/opt/tarvex/eeprom/ms2107/";

// Records its arguments one per line, prints two lines and exits 3.
void installRecordingTool()
{
    ::unlink("/tmp/ms-tools-args");
    writeFile("/usr/bin/ms-tools-cli",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > /tmp/ms-tools-args\n"
              "echo 'chip found'\necho 'done' >&2\nexit 3\n",
              0755);
}

Strings recordedArgs()
{
    Strings args;
    const std::string text = readFile("/tmp/ms-tools-args");
    for (std::size_t pos = 0; pos < text.size();) {
        const auto end = text.find('\n', pos);
        args.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

}  // namespace

TEST(MSTool, NamesRegionsAndCommands)
{
    EXPECT_EQ(MSTool::to_str(MSTool::EEPROM), "EEPROM");
    EXPECT_EQ(MSTool::to_str(MSTool::FLASH), "FLASH");
    EXPECT_EQ(MSTool::to_str(static_cast<MSTool::MemoryRegion>(3)), "");
    EXPECT_EQ(MSTool::to_str(MSTool::READ), "read");
    EXPECT_EQ(MSTool::to_str(MSTool::WRITE), "write");
    EXPECT_EQ(MSTool::to_str(MSTool::WRITE_FILE), "write-file");
    EXPECT_EQ(MSTool::to_str(static_cast<MSTool::Command>(7)), "");
}

TEST(MSTool, RunsEachOperationWithItsImageAndReturnsTheToolsAnswer)
{
    const Strings head = {"--no-firmware", "--log-level=2", "--vid=0x534d", "--pid=2109"};
    const struct {
        const char* name;
        execute_return (MSTool::*op)(MSTool::MemoryRegion, int);
        MSTool::MemoryRegion region;
        Strings tail;
    } cases[] = {
        {"backup", &MSTool::backup, MSTool::FLASH,
         {"read", "FLASH", "5", "--filename=" + kImages + "MS2107_FT24C16A_BAK@SOIC8.BIN"}},
        {"flash", &MSTool::flash, MSTool::EEPROM,
         {"write-file", "--verify", "EEPROM", "5", kImages + "MS2107_FT24C16A_RAW@SOIC8.BIN"}},
        {"original", &MSTool::original, MSTool::EEPROM,
         {"write-file", "--verify", "EEPROM", "5", kImages + "MS2107_FT24C16A_ORIG@SOIC8.BIN"}},
        {"restore", &MSTool::restore, MSTool::EEPROM,
         {"write-file", "--verify", "EEPROM", "5", kImages + "MS2107_FT24C16A_BAK@SOIC8.BIN"}},
        // an unknown region leaves an empty word, which the shell drops
        {"backup of region 3", &MSTool::backup, static_cast<MSTool::MemoryRegion>(3),
         {"read", "5", "--filename=" + kImages + "MS2107_FT24C16A_BAK@SOIC8.BIN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingTool();
        MSTool tool("0x534d", "2109");
        const execute_return r = (tool.*c.op)(c.region, 5);

        Strings expected = head;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(recordedArgs(), expected);
        EXPECT_EQ(r.status, 3);
        ASSERT_EQ(r.output.size(), 3u);
        std::string line = "/usr/bin/ms-tools-cli";
        for (const auto& a : expected)
            line += " " + a;
        if (c.region == 3)
            line = "/usr/bin/ms-tools-cli --no-firmware --log-level=2 --vid=0x534d --pid=2109 read  5 --filename=" +
                   kImages + "MS2107_FT24C16A_BAK@SOIC8.BIN";
        EXPECT_EQ(r.output[0], "Exec: " + line);
        EXPECT_EQ(r.output[1], "chip found\n");
        EXPECT_EQ(r.output[2], "done\n");
    }
}

TEST(MSTool, RefusesIdsThatAreNotShortHexNumbers)
{
    const std::string long_id(600, 'a');
    const struct {
        const char* vid;
        const char* pid;
        const char* why;
    } cases[] = {
        {"534d;touch /tmp/pwned", "2109", "vendor id"},
        {"534d", "$(touch /tmp/pwned)", "product id"},
        {"", "2109", "vendor id"},
        {"0x", "2109", "vendor id"},
        {"12345", "2109", "vendor id"},
        {"534d", "0x2109 --erase", "product id"},
        {"534d", long_id.c_str(), "product id"},  // would push the line past its buffer
        {"53 4d", "2109", "vendor id"},
        {"0X534d", "2109", "vendor id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vid) + " / " + c.pid);
        installRecordingTool();
        MSTool tool(c.vid, c.pid);
        const execute_return r = tool.backup(MSTool::EEPROM, 0);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(r.output.size(), 1u);
        EXPECT_NE(r.output[0].find(c.why), std::string::npos) << r.output[0];
        EXPECT_NE(::access("/tmp/ms-tools-args", F_OK), 0) << "the tool ran";
        EXPECT_NE(::access("/tmp/pwned", F_OK), 0);
    }
    for (const char* good : {"1", "0x1", "abcd", "0xABCD"}) {
        installRecordingTool();
        EXPECT_EQ(MSTool(good, good).restore(MSTool::EEPROM, 1).status, 3) << good;
    }
}
