"""The board's storage as the updater's local step finds it: the firmware
image already written to flash (its MD5 marker matches, so nothing is
written again), the SD card's root partition "/dev/mmcblk0p2" holding the
files the updater preserves, and the NAND root partition behind the UBI
volume "ubi0:rootfs" it copies them to. Both partitions are small ext4
images on loop devices, each held by a mount of the sandbox: the loop
devices go when the sandbox's mounts go."""
import hashlib
import os
import shutil

from processes import run

FIRMWARE_IMAGE = "/firmware/sysimage-nand.img"
SD_PARTITION = "/dev/mmcblk0p2"
# The preserved files, read from the SD card's root; the board has the rest.
PRESERVED = [
    "/opt/tarvex/constants.json", "/etc/init.d/common-functions.sh", "/etc/init.d/monitor-daemon.sh",
    "/etc/init.d/S80dnsmasq", "/etc/init.d/S80tarvex-connect", "/etc/init.d/S81tarvex-updater",
    "/etc/init.d/S82ffmpeg-rtsp-restreamer", "/etc/init.d/_S83streamer", "/etc/init.d/_S84tarvex",
    "/etc/network/interfaces", "/etc/resolv.conf", "/etc/resolv.conf.upstream", "/etc/dnsmasq.conf",
]


class Storage:
    """Made after the board's files are in place: the SD card carries them."""

    def __init__(self, world):
        self.work = f"{world.work}/storage"
        self.holders = []
        os.makedirs(self.work, exist_ok=True)
        self.write_firmware_image()
        tree = self.sd_card_tree()
        sd = self.partition("sd-card", tree)
        if os.path.lexists(SD_PARTITION):
            os.unlink(SD_PARTITION)
        os.symlink(sd, SD_PARTITION)
        # The NAND root is the board's system as well: the same folders.
        nand = self.partition("nand-rootfs", tree)
        # Read by the mount double that stands for the kernel's ubifs.
        os.makedirs("/tmp/ubi", exist_ok=True)
        with open("/tmp/ubi/rootfs-device", "w") as f:
            f.write(nand + "\n")

    @staticmethod
    def write_firmware_image():
        os.makedirs(os.path.dirname(FIRMWARE_IMAGE), exist_ok=True)
        image = b"simulated NAND system image\n" * 64
        with open(FIRMWARE_IMAGE, "wb") as f:
            f.write(image)
        with open(FIRMWARE_IMAGE + ".md5", "w") as f:
            f.write(hashlib.md5(image).hexdigest())

    def sd_card_tree(self):
        tree = f"{self.work}/sd-card-tree"
        for path in PRESERVED:
            os.makedirs(os.path.dirname(tree + path), exist_ok=True)
            if os.path.isfile(path):
                shutil.copy(path, tree + path)
            else:
                with open(tree + path, "w") as f:
                    f.write(f"# {path} of the simulated board\n")
        return tree

    def partition(self, name, tree):
        """An ext4 image (with `tree` in it) on a loop device; the device."""
        image, holder = f"{self.work}/{name}.img", f"{self.work}/{name}"
        run(f"truncate -s 8M {image}")
        run(f"mkfs.ext4 -q -F {'-d ' + tree if tree else ''} {image}")
        os.makedirs(holder, exist_ok=True)
        # A loop mount frees its device by itself once unmounted.
        run(f"mount -o loop {image} {holder}")
        self.holders.append(holder)
        return run(f"findmnt -n -o SOURCE {holder}").strip()

    def stop(self):
        for holder in reversed(self.holders):
            run(f"umount {holder}", check=False)
