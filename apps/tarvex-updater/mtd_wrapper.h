#pragma once
// Writes an image file to an MTD partition with the board's mtd tool.

#include <string>

#include "local_updater.h"

class MTDWrapper final : public LocalUpdaterI {
public:
    MTDWrapper(std::string device, std::string image, std::weak_ptr<std::atomic<UpdaterState>> state);
    int erase() override;   // the tool's status
    int write() override;   // the tool's status
    int update() override;  // 0 written, 3 erase failed, 4 write failed

private:
    std::string device;
    std::string image;
    std::string tool = "/usr/bin/mtd";
};
