#pragma once
// The updater's hardware as tests see it: the fake mtd, ubiattach and
// ubidetach tools (tests/peers) installed into a copy-on-write /usr/bin (the
// test needs "--overlay /usr/bin"), and ext4 images on loop devices standing
// for the SD and NAND root partitions.

#include <string>
#include <vector>

namespace testsupport {

// Installs the fakes; flash contents then live in /tmp/flash/mtdN.
void installFlashFakes();
// "mtd erase '/dev/mtd0'", ... in call order.
std::vector<std::string> mtdCalls();
std::vector<std::string> ubiCalls();
// Makes the next erase or write fail (or succeed again).
void failMtd(const std::string& step, bool fail);

// An ext4 image made from the files of `tree` (created with mkfs.ext4 -d),
// attached to a free loop device; detached again by the destructor.
class LoopImage {
public:
    LoopImage(const std::string& image, const std::string& tree, unsigned sizeMiB = 8);
    ~LoopImage();
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;
    const std::string& device() const { return m_device; }
    // Reads a file of the image (mounted read-only for the moment).
    std::string readFile(const std::string& path) const;
    bool exists(const std::string& path) const;

private:
    std::string m_image;
    std::string m_device;
};

// Makes "ubi0:rootfs" of type "ubifs" mount `image` (with the mount double
// preloaded: "--preload @BIN@/tests/peers/libubifs-mount-double.so").
void useAsUbiRootfs(const LoopImage& image);

}  // namespace testsupport
