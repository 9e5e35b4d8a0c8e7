/*
 * Builds and runs command lines for an external tool that reads and writes a device's EEPROM or
 * flash image, selected by USB vendor and product id. backup reads into the backup image, while
 * restore, flash and original write the backup, raw or original image. run checks the ids, formats
 * the line into a fixed buffer and returns the tool's output with the command line prepended.
 */
#include "tarvex/ms_tool.h"

#include <cctype>
#include <cstdio>

#include "tarvex/defaults.h"

namespace {

constexpr std::size_t kLineSize = 512;

// Both templates take the same nine arguments in run's order. The read template names the image
// with --filename; the write template passes it last, after --verify.
const char* const kReadTemplate = "%s %s --log-level=%s --vid=%s --pid=%s %s %s %d --filename=%s";
const char* const kWriteTemplate = "%s %s --log-level=%s --vid=%s --pid=%s %s --verify %s %d %s";

const char* const kBackupImage = "MS2107_FT24C16A_BAK@SOIC8.BIN";
const char* const kRawImage = "MS2107_FT24C16A_RAW@SOIC8.BIN";
const char* const kOriginalImage = "MS2107_FT24C16A_ORIG@SOIC8.BIN";

// 1 to 4 hex digits, optionally after "0x": nothing the shell would read
// as more than a number.
bool isUsbId(const std::string& id)
{
    // A leading "0x" is skipped before counting, so "0x1a2b" passes, while "0x" alone and "12345"
    // fail.
    const std::size_t start = id.rfind("0x", 0) == 0 ? 2 : 0;
    const std::size_t digits = id.size() - start;
    if (digits < 1 || digits > 4)
        return false;
    for (std::size_t i = start; i < id.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(id[i])))
            return false;
    }
    return true;
}

execute_return refused(const std::string& why)
{
    execute_return result;
    result.output.push_back(why);
    // Status 1, with the reason as the only output line and nothing run.
    result.status = 1;
    return result;
}

}  // namespace

MSTool::MSTool(const std::string vid_, const std::string pid_) : vid(vid_), pid(pid_) {}

std::string MSTool::to_str(MemoryRegion region)
{
    switch (region) {
    case EEPROM:
        return "EEPROM";
    case FLASH:
        return "FLASH";
    }
    // Values outside the enum give an empty string.
    return {};
}

std::string MSTool::to_str(Command command)
{
    switch (command) {
    case READ:
        return "read";
    case WRITE:
        return "write";
    case WRITE_FILE:
        return "write-file";
    }
    return {};
}

execute_return MSTool::backup(MemoryRegion region, int number)
{
    return run(kReadTemplate, READ, region, number, kBackupImage);
}

execute_return MSTool::flash(MemoryRegion region, int number)
{
    return run(kWriteTemplate, WRITE_FILE, region, number, kRawImage);
}

execute_return MSTool::original(MemoryRegion region, int number)
{
    return run(kWriteTemplate, WRITE_FILE, region, number, kOriginalImage);
}

execute_return MSTool::restore(MemoryRegion region, int number)
{
    return run(kWriteTemplate, WRITE_FILE, region, number, kBackupImage);
}

execute_return MSTool::run(const char* format, Command command, MemoryRegion region, int number,
                           const char* image) const
{
    if (!isUsbId(vid))
        return refused("Refused: vendor id '" + vid + "' is not 1 to 4 hex digits");
    if (!isUsbId(pid))
        return refused("Refused: product id '" + pid + "' is not 1 to 4 hex digits");

    const std::string image_path = tarvex::Defaults::mstool_eeprom_path + "/ms2107/" + image;
    char line[kLineSize] = {};
    const int n = std::snprintf(line, sizeof line, format, tarvex::Defaults::mstool_bin_path.c_str(),
                                firmware_option.c_str(), log_level.c_str(), vid.c_str(), pid.c_str(),
                                to_str(command).c_str(), to_str(region).c_str(), number, image_path.c_str());
    // A negative result, or one of 512 or more, means the line did not fit the buffer, so it is
    // refused rather than run cut short.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line)
        return refused("Refused: the command line does not fit in " + std::to_string(kLineSize - 1) + " characters");

    execute_return result = execute_command_ret(line);
    // The executed line goes first in the output, ahead of the tool's own lines.
    result.output.insert(result.output.begin(), std::string("Exec: ") + line);
    return result;
}
