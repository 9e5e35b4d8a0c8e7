#pragma once
// One mount of a partition, unmounted (and its folder removed) when the
// object goes.

#include <string>

class DeviceMount {
public:
    DeviceMount(std::string device, std::string fstype, std::string dir);
    virtual ~DeviceMount();
    DeviceMount(const DeviceMount&) = delete;
    DeviceMount& operator=(const DeviceMount&) = delete;

    virtual int mount();    // 0 or -1
    virtual int unmount();  // 0 or -1

    const std::string& getDevice() const { return device; }
    const std::string& getFstype() const { return fstype; }
    const std::string& getDir() const { return dir; }

private:
    std::string device;
    std::string fstype;
    std::string dir;
};

// A UBI volume on an MTD device: attached first, then mounted. The UBI
// attachment stays after the unmount.
class MTDDeviceMount final : public DeviceMount {
public:
    MTDDeviceMount(std::string mtd, std::string device, std::string fstype, std::string dir);
    int mount() override;
    int ubiAttach();  // the attach tool's status
    int ubiDetach();  // the detach tool's status

private:
    std::string mtd;
};
