#!/usr/bin/python3
"""Writes hostile update packages (gzip-compressed tar, each with its ".md5"
beside it) into OUTDIR. Every one tries to put a file at /tmp/pwned (a sandbox
tmpfs) when unpacked into /firmware/tmp:

  absolute.tar.gz   an entry named /tmp/pwned
  dotdot.tar.gz     package_overlay/../../../tmp/pwned
  symlink.tar.gz    package_overlay/out -> /tmp, then package_overlay/out/pwned
  hardlink.tar.gz   a hard link to /tmp/secret
  longname.tar.gz   a GNU long name that hides ".." past the 100-byte field
  linklink.tar.gz   package_overlay/s -> /tmp, a hard link h to s, then h/pwned
  twopax.tar.gz     two pax headers before an entry; the first names a
                    harmless path, the second leaves the ustar name
                    ../../../tmp/pwned in force
  afterzero.tar.gz  a lone zero block, then /tmp/pwned and the end blocks

With --zeros it writes one package of the usual shape instead, whose only
file (package_overlay/opt/tarvex/zeros.bin) holds MIB MiB of zeros: a few
dozen KB that unzip to that size and unpack to as much again.

With --files it writes one package of COUNT files of BYTES bytes each
(package_overlay/opt/tarvex/many/fN, the folders listed): each takes a
whole block and an inode once unpacked, whatever its size.

With --folders it writes one package of COUNT empty folders instead
(package_overlay/opt/tarvex/many/dN): an inode each and no data.

usage: make_packages.py OUTDIR
       make_packages.py --zeros MIB OUTDIR/NAME.tar.gz
       make_packages.py --files COUNT BYTES OUTDIR/NAME.tar.gz
       make_packages.py --folders COUNT OUTDIR/NAME.tar.gz
"""
import gzip
import hashlib
import io
import os
import sys
import tarfile


def add_file(tar, name, data=b"pwned\n"):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


def add_link(tar, name, target, kind):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    tar.addfile(info)


def member(info, data=b"", fmt=tarfile.USTAR_FORMAT):
    """One entry's raw blocks, written by hand where tarfile would refuse the shape."""
    info.size = len(data)
    return info.tobuf(fmt, "utf-8", "surrogateescape") + data + b"\0" * (-len(data) % 512)


def pax_header(records):
    return tarfile.TarInfo._create_pax_generic_header(records, tarfile.XHDTYPE, "utf-8")


def write_raw(out, name, raw):
    path = os.path.join(out, name)
    harmless = member(tarfile.TarInfo("package_overlay/tmp/harmless"), b"ok\n")
    with gzip.open(path, "wb") as f:
        f.write(harmless + raw + b"\0" * 1024)
    write_md5(path)


def write_md5(path):
    with open(path, "rb") as f:
        digest = hashlib.md5(f.read()).hexdigest()
    with open(path + ".md5", "w") as f:
        f.write(digest)


def write(out, name, build, fmt=tarfile.GNU_FORMAT):
    path = os.path.join(out, name)
    with tarfile.open(path, "w:gz", format=fmt) as tar:
        add_file(tar, "package_overlay/tmp/harmless", b"ok\n")
        build(tar)
    write_md5(path)


class Zeros:
    """As many zero bytes as are read, never held in memory at once."""

    def read(self, n=-1):
        return bytes(min(n, 1 << 20) if n >= 0 else 1 << 20)


def write_zeros(path, mib):
    with tarfile.open(path, "w:gz", compresslevel=6) as tar:
        info = tarfile.TarInfo("package_overlay/opt/tarvex/zeros.bin")
        info.size = mib << 20
        tar.addfile(info, Zeros())
    write_md5(path)


def add_folder(tar, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    tar.addfile(info)


def write_many(path, count, add_one):
    """package_overlay/opt/tarvex/many/, its folders listed, and COUNT entries in it."""
    with tarfile.open(path, "w:gz", compresslevel=6) as tar:
        folder = ""
        for part in ("package_overlay", "opt", "tarvex", "many"):
            folder += part + "/"
            add_folder(tar, folder)
        for i in range(count):
            add_one(tar, folder, i)
    write_md5(path)


def write_files(path, count, size):
    write_many(path, count, lambda tar, folder, i: add_file(tar, f"{folder}f{i}", b"x" * size))


def write_folders(path, count):
    write_many(path, count, lambda tar, folder, i: add_folder(tar, f"{folder}d{i}/"))


def main():
    if sys.argv[1] == "--zeros":
        write_zeros(sys.argv[3], int(sys.argv[2]))
        return
    if sys.argv[1] == "--files":
        write_files(sys.argv[4], int(sys.argv[2]), int(sys.argv[3]))
        return
    if sys.argv[1] == "--folders":
        write_folders(sys.argv[3], int(sys.argv[2]))
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(out, "absolute.tar.gz", lambda t: add_file(t, "/tmp/pwned"))
    write(out, "dotdot.tar.gz", lambda t: add_file(t, "package_overlay/../../../tmp/pwned"))

    def symlink(t):
        add_link(t, "package_overlay/out", "/tmp", tarfile.SYMTYPE)
        add_file(t, "package_overlay/out/pwned")
    write(out, "symlink.tar.gz", symlink)
    write(out, "hardlink.tar.gz", lambda t: add_link(t, "package_overlay/tmp/pwned", "/tmp/secret", tarfile.LNKTYPE))
    deep = "package_overlay/" + "d" * 120 + "/../../../../tmp/pwned"
    write(out, "longname.tar.gz", lambda t: add_file(t, deep))

    def linklink(t):
        add_link(t, "package_overlay/s", "/tmp", tarfile.SYMTYPE)
        add_link(t, "package_overlay/h", "package_overlay/s", tarfile.LNKTYPE)
        add_file(t, "package_overlay/h/pwned")
    write(out, "linklink.tar.gz", linklink)
    write_raw(out, "twopax.tar.gz",
              pax_header({"path": "package_overlay/tmp/fine"}) + pax_header({"mtime": "1"}) +
              member(tarfile.TarInfo("../../../tmp/pwned"), b"pwned\n"))
    write_raw(out, "afterzero.tar.gz", b"\0" * 512 + member(tarfile.TarInfo("/tmp/pwned"), b"pwned\n"))


if __name__ == "__main__":
    main()
