#pragma once
// Backs up and writes the EEPROM or flash of an MS2107 capture chip through
// the ms-tools-cli tool (tarvex::Defaults::mstool_bin_path), with images in
// tarvex::Defaults::mstool_eeprom_path + "/ms2107/".
//
// Every result's first output line is "Exec: " and the command line run.
// The vendor and product ids must be 1 to 4 hex digits, optionally after
// "0x": other ids run nothing and give status 1 with a line saying why.

#include <string>

#include "tarvex/command_runner.h"

class MSTool {
public:
    // Fixed underlying types: any int is a value of these, so the names below
    // are defined for values outside the enumeration too.
    enum MemoryRegion : int { EEPROM = 1, FLASH = 2 };
    enum Command : int { READ = 0, WRITE = 1, WRITE_FILE = 2 };

    MSTool(const std::string vid, const std::string pid);

    // Empty for a value outside the enumeration.
    static std::string to_str(MemoryRegion region);
    static std::string to_str(Command command);

    // Reads the memory into the backup image.
    execute_return backup(MemoryRegion region, int number);
    // Write (with verification) the raw, original or backup image.
    execute_return flash(MemoryRegion region, int number);
    execute_return original(MemoryRegion region, int number);
    execute_return restore(MemoryRegion region, int number);

private:
    execute_return run(const char* format, Command command, MemoryRegion region, int number,
                       const char* image) const;

    std::string vid;
    std::string pid;
    std::string firmware_option = "--no-firmware";
    std::string log_level = "2";
};
