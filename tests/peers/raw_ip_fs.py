#!/usr/bin/python3
"""The QMI network driver's raw-IP switch, as a FUSE file system.

Mounted over /sys/class/net/<iface>, it serves "qmi/raw_ip" as the driver
does: "Y" or "N" on read; a write while the link is up fails with EBUSY.
Every write is logged as one JSON line: {"value", "link_up", "accepted"}.

usage: raw_ip_fs.py MOUNTPOINT FLAGS_FILE LOG_FILE [Y|N]
FLAGS_FILE is the interface's real sysfs "flags" file (reached through a
sysfs mounted elsewhere, since the mount hides the original).
"""
import errno
import json
import stat
import sys
import time

import fusepy


class RawIpFs(fusepy.Operations):
    def __init__(self, flags_file, log_file, value):
        self.flags_file = flags_file
        self.log_file = log_file
        self.value = value
        self.now = time.time()

    def link_up(self):
        with open(self.flags_file) as f:
            return int(f.read().strip(), 16) & 1 == 1

    def getattr(self, path, fh=None):
        base = dict(st_atime=self.now, st_mtime=self.now, st_ctime=self.now, st_uid=0, st_gid=0)
        if path in ("/", "/qmi"):
            return dict(base, st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path == "/qmi/raw_ip":
            return dict(base, st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=4096)
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        if path == "/":
            return [".", "..", "qmi"]
        if path == "/qmi":
            return [".", "..", "raw_ip"]
        raise fusepy.FuseOSError(errno.ENOENT)

    def open(self, path, flags):
        if path != "/qmi/raw_ip":
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def truncate(self, path, length, fh=None):
        return 0

    def read(self, path, size, offset, fh):
        return (self.value + "\n").encode()[offset:offset + size]

    def write(self, path, data, offset, fh):
        up = self.link_up()
        text = data.decode(errors="replace").strip()
        entry = {"value": text, "link_up": up, "accepted": not up, "time": time.time()}
        with open(self.log_file, "a") as log:
            log.write(json.dumps(entry) + "\n")
        if up:
            raise fusepy.FuseOSError(errno.EBUSY)
        if text[:1] in ("Y", "y", "1"):
            self.value = "Y"
        elif text[:1] in ("N", "n", "0"):
            self.value = "N"
        else:
            raise fusepy.FuseOSError(errno.EINVAL)
        return len(data)


def main():
    mountpoint, flags_file, log_file = sys.argv[1:4]
    value = sys.argv[4] if len(sys.argv) > 4 else "N"
    print("mounting", flush=True)
    fusepy.FUSE(RawIpFs(flags_file, log_file, value), mountpoint, foreground=True, allow_other=True, nonempty=True,
                direct_io=True)


if __name__ == "__main__":
    main()
