/*
 * Swaps the sandbox's mtd and ubi tools for scripts, reads back the calls they log, toggles
 * failure markers for them, and builds ext4 images on loop devices that tests can inspect
 * read-only. installFlashFakes must run first: it refuses outside the sandbox and clears the logs
 * and markers left by earlier tests.
 */
#include "flash_fakes.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "child_process.h"

namespace testsupport {

namespace {

std::string output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    // Drops trailing line ends, so "/dev/loop3\n" becomes "/dev/loop3".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::string text = readFile(path), line;
    // Splits on '\n' only; an empty or missing file gives no lines.
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

}  // namespace

void installFlashFakes()
{
    if (!std::getenv("TARVEX_SANDBOX"))
        throw std::runtime_error("the flash fakes go into the sandbox's /usr/bin only");
    const std::string peers = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/";
    runOrThrow("install -m 0755 " + peers + "fake_mtd.sh /usr/bin/mtd");
    runOrThrow("install -m 0755 " + peers + "fake_ubiattach.sh /usr/bin/ubiattach");
    runOrThrow("install -m 0755 " + peers + "fake_ubidetach.sh /usr/bin/ubidetach");
    runOrThrow("mkdir -p /tmp/flash /tmp/ubi");
    runOrThrow("rm -f /tmp/flash/calls.log /tmp/ubi/calls.log /tmp/flash/fail-erase /tmp/flash/fail-write");
}

std::vector<std::string> mtdCalls()
{
    return lines("/tmp/flash/calls.log");
}

std::vector<std::string> ubiCalls()
{
    return lines("/tmp/ubi/calls.log");
}

void failMtd(const std::string& step, bool fail)
{
    const std::string marker = "/tmp/flash/fail-" + step;
    // With step "erase" this is /tmp/flash/fail-erase, one of the markers installFlashFakes
    // clears.
    if (fail)
        writeFile(marker, "");
    else
        ::unlink(marker.c_str());
}

LoopImage::LoopImage(const std::string& image, const std::string& tree, unsigned sizeMiB) : m_image(image)
{
    runOrThrow("rm -f " + image);
    // truncate makes the image file sizeMiB MiB long; mkfs.ext4 -d then fills it from `tree`.
    runOrThrow("truncate -s " + std::to_string(sizeMiB) + "M " + image);
    runOrThrow("mkfs.ext4 -q -F -d " + tree + " " + image);
    // losetup -f --show attaches the first free loop device and prints its path; an empty or other
    // reply fails the check below.
    m_device = output("losetup -f --show " + image);
    if (m_device.rfind("/dev/loop", 0) != 0)
        throw std::runtime_error("no loop device for " + image);
}

LoopImage::~LoopImage()
{
    std::system(("losetup -d " + m_device + " >/dev/null 2>&1").c_str());
    ::unlink(m_image.c_str());
}

std::string LoopImage::readFile(const std::string& path) const
{
    const std::string dir = m_image + ".look";
    std::filesystem::create_directories(dir);
    std::string content;
    // Mounted read-only for each read and unmounted after, so nothing stays mounted between calls;
    // a failed mount gives "".
    if (::mount(m_device.c_str(), dir.c_str(), "ext4", MS_RDONLY, nullptr) == 0) {
        content = testsupport::readFile(dir + path);
        ::umount(dir.c_str());
    }
    return content;
}

bool LoopImage::exists(const std::string& path) const
{
    const std::string dir = m_image + ".look";
    std::filesystem::create_directories(dir);
    bool found = false;
    if (::mount(m_device.c_str(), dir.c_str(), "ext4", MS_RDONLY, nullptr) == 0) {
        std::error_code ec;
        // symlink_status counts a dangling symlink as present; the error_code keeps a lookup
        // failure from throwing.
        found = std::filesystem::exists(std::filesystem::symlink_status(dir + path, ec));
        ::umount(dir.c_str());
    }
    return found;
}

void useAsUbiRootfs(const LoopImage& image)
{
    writeFile("/tmp/ubi/rootfs-device", image.device() + "\n");
}

}  // namespace testsupport
