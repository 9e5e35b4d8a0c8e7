// The check every update package passes before tar runs: a package is
// unpacked as root, so one entry that lands outside the work folder could
// replace any file of the aircraft.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "small_tmpfs.h"
#include "tar_entry_check.h"

namespace {

// The eight checksum bytes at offset 148 count as spaces while all 512 bytes are summed unsigned;
// six octal digits and a NUL are then written, leaving the eighth byte a space. At most 512 × 255
// = 130560, which fits in six octal digits.
std::string sealed(std::string h)
{
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
}

// One 512-byte header; type '0' file, '1' hard link, '2' symlink, '5'
// folder, 'L' GNU long name, 'x' pax header.
std::string header(const std::string& name, char type, size_t size = 0, const std::string& link = "",
                   bool ustarPrefix = false)
{
    std::string h(512, '\0');
    std::string n = name, prefix;
    // With ustarPrefix the name is split at its last slash: the part before it goes to the
    // 155-byte prefix field and the rest to the name field.
    if (ustarPrefix) {
        const auto slash = name.rfind('/');
        prefix = name.substr(0, slash);
        n = name.substr(slash + 1);
    }
    // Each field is copied up to its size and no further, so a longer name or link target is cut
    // and must reach tar by another route.
    std::memcpy(h.data(), n.data(), std::min<size_t>(n.size(), 100));
    // Mode, uid, gid, size and mtime are octal text ending in NUL; size takes eleven digits, so it
    // holds at most 8 GiB less a byte.
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
    // The magic "ustar" with its NUL, then version "00", filling the eight bytes at offset 257.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    // Sealed last, after every field is set, so the checksum covers them all.
    return sealed(h);
}

// Old GNU magic: its "prefix" area is not part of the name for GNU tar.
std::string oldGnu(std::string h)
{
    // Old GNU magic fills both magic and version with "ustar", two spaces and a NUL; the header is
    // sealed again because its bytes changed.
    std::memcpy(h.data() + 257, "ustar  \0", 8);
    return sealed(h);
}

std::string padded(const std::string& content)
{
    // Pads with NULs to whole 512-byte blocks: 2000 bytes become 2048, and empty content stays
    // empty.
    std::string d = content;
    d.resize((content.size() + 511) / 512 * 512, '\0');
    return d;
}

std::string file(const std::string& name, const std::string& content = "x")
{
    // The header holds the unpadded length, so a reader must round it up to find the next header.
    return header(name, '0', content.size()) + padded(content);
}

std::string longName(const std::string& name)
{
    // A GNU 'L' entry whose data, NUL included, replaces the name of the header after it.
    return header("././@LongLink", 'L', name.size() + 1) + padded(name + '\0');
}

std::string pax(const std::string& key, const std::string& value)
{
    // A record is "<length> key=value\n", and length counts its own digits. For "
    // path=/etc/passwd\n" (18 bytes) the loop starts at 19, finds 2 + 18 = 20, and stops at 20.
    std::string record = " " + key + "=" + value + "\n";
    size_t length = record.size() + 1;
    while (std::to_string(length).size() + record.size() != length)
        ++length;
    record = std::to_string(length) + record;
    // A type 'x' header applies only to the entry after it.
    return header("PaxHeaders/x", 'x', record.size()) + padded(record);
}

std::string archive(const std::string& entries)
{
    // Two zero blocks mark the end of a tar archive.
    return entries + std::string(1024, '\0');
}

// accepted is true when checkTarEntries returns an empty string.
struct Case {
    const char* what;
    std::string entries;
    bool accepted;
};

TEST(TarEntryCheck, AcceptsOrdinaryPackagesAndRefusesEntriesThatEscape)
{
    // 150 bytes exceeds the 100-byte name field, so names holding it must arrive by prefix, long
    // name or pax path.
    const std::string deep(150, 'd');
    const Case cases[] = {
        {"overlay tree", header("./", '5') + header("./package_overlay/", '5') +
                             file("./package_overlay/etc/init.d/S80x", "#!/bin/sh\n") +
                             header("./package_overlay/etc/link", '2', 0, "/etc/real"),
         true},
        {"hard link to an earlier entry", file("a/f") + header("a/g", '1', 0, "a/f"), true},
        {"ustar prefix kept", header("package_overlay/" + deep + "/f", '0', 0, "", true), true},
        {"absolute name", file("/etc/passwd"), false},
        {"dot-dot", file("package_overlay/../../etc/passwd"), false},
        {"dot-dot alone", header("..", '5'), false},
        {"file beneath a symlink", header("pkg/etc", '2', 0, "/etc") + file("pkg/etc/shadow"), false},
        {"symlink after the file beneath it", file("pkg/etc/shadow") + header("pkg/etc", '2', 0, "/etc"), false},
        {"symlink beneath a symlink", header("a", '2', 0, "/") + header("a/b", '2', 0, "x"), false},
        {"hard link to outside", header("a/passwd", '1', 0, "/etc/passwd"), false},
        {"hard link climbing", header("a/x", '1', 0, "../x"), false},
        {"hard link to a name not in the archive", header("a/x", '1', 0, "etc/shadow"), false},
        {"hard link to a later entry", header("a/x", '1', 0, "a/f") + file("a/f"), false},
        {"GNU long name hiding dot-dot", longName("package_overlay/" + deep + "/../../../../etc/cron") + file("short"),
         false},
        {"GNU long link target outside",
         header("././@LongLink", 'K', 12) + padded("/etc/shadow") + header("a/x", '1', 0, "ok"), false},
        {"pax path hiding an absolute name", pax("path", "/etc/passwd") + file("harmless"), false},
        {"pax linkpath outside", pax("linkpath", "../../x") + header("a", '1', 0, "a"), false},
        {"ustar prefix with dot-dot", header("../../etc/x", '0', 0, "", true), false},
        {"old GNU header whose prefix area climbs", oldGnu(header("../../etc/x", '0', 0, "", true)), false},
        {"old GNU header whose prefix area puts it beneath a symlink",
         header("out", '2', 0, "/tmp") + oldGnu(header("out/x", '0', 0, "", true)), false},
        {"symlink carrying data that could hide a header", header("l", '2', 512, "t") + file("/etc/x"), false},
        // Shapes that tars read differently from one another.
        {"entry beneath a hard link to a symlink",
         header("s", '2', 0, "/tmp") + header("h", '1', 0, "s") + file("h/x"), false},
        {"hard link to a hard link", file("f") + header("h1", '1', 0, "f") + header("h2", '1', 0, "h1"), false},
        {"second pax header leaves the ustar name in force",
         pax("path", "ok") + pax("mtime", "1") + file("../../tmp/x"), false},
        {"two GNU long names", longName("../../tmp/x") + longName("ok") + file("short"), false},
        {"entry after a lone zero block", file("ok") + std::string(512, '\0') + file("/tmp/x"), false},
        {"a stray byte after the end blocks", file("ok") + std::string(1024, '\0') + "x", false},
        {"zero padding to a full record", file("ok") + std::string(9216, '\0'), true},
        {"GNU long name and long link together",
         file("a") + longName("package_overlay/" + deep + "/g") + header("././@LongLink", 'K', 2) +
             padded(std::string("a", 2)) + header("b", '1', 0, "x"),
         true},
        {"pax path with its own header", pax("path", "package_overlay/" + deep) + file("short"), true},
    };
    // An empty error means accepted; any failure prints the case name and the check's message.
    for (const auto& c : cases) {
        const std::string error = checkTarEntries(archive(c.entries));
        EXPECT_EQ(error.empty(), c.accepted) << c.what << ": " << error;
    }
}

TEST(TarEntryCheck, RefusesDamagedOrTruncatedArchives)
{
    std::string bad = archive(file("a"));
    // Byte 10 lies in the name field, so the stored checksum no longer matches the header.
    bad[10] ^= 1;  // checksum no longer matches
    EXPECT_NE(checkTarEntries(bad), "");
    const std::string full = file("a", std::string(2000, 'x'));
    // 2000 bytes need a header and four data blocks, 2560 bytes in all; cutting to 1024 leaves
    // only one data block.
    EXPECT_NE(checkTarEntries(full.substr(0, 1024)), "") << "data cut short";
    EXPECT_NE(checkTarEntries(""), "");
    // Text shorter than a single 512-byte header block.
    EXPECT_NE(checkTarEntries("not a tar archive at all"), "");
}

// An old GNU sparse header announces extension blocks before its data: read
// as a header, one could make the real next header look like data.
TEST(TarEntryCheck, ReadsPastSparseExtensionBlocks)
{
    std::string sparse = header("sparse", 'S', 0);
    // Byte 482 is the old GNU extension flag. The block after this header, "cover", is therefore
    // an extension block, so the true next header is the absolute "/etc/x", which must be found
    // and refused.
    sparse[482] = 1;
    // Sealed again because byte 482 changed after header had sealed it.
    const std::string entries = sealed(sparse) + header("cover", '0', 512) + header("/etc/x", '0', 0);
    EXPECT_NE(checkTarEntries(archive(entries)), "");
}

// tar takes a pax "size" over the header's: a check that skipped by the
// header's size would read the hidden header as data.
TEST(TarEntryCheck, FollowsPaxSizeToTheNextHeader)
{
    const std::string hidden = file("/etc/passwd");
    // The pax size of 0 leaves cover with no data, so hidden is the next header and not part of
    // cover's announced 1024 bytes.
    const std::string entries = pax("size", "0") + header("cover", '0', hidden.size()) + hidden;
    EXPECT_NE(checkTarEntries(archive(entries)), "");
}

TEST(TarEntryCheck, ChecksAFileOnDisk)
{
    // The same check reading from a file; its error must name the refused entry.
    const std::string path = "/tmp/check.tar";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string bad = archive(file("ok") + file("../escape"));
    std::fwrite(bad.data(), 1, bad.size(), f);
    std::fclose(f);
    EXPECT_NE(checkTarFile(path).find("../escape"), std::string::npos);
    // A missing file gives an error rather than an empty result.
    EXPECT_NE(checkTarFile("/tmp/missing.tar"), "");
}

// What an archive takes once unpacked: each entry and each folder tar makes
// for one an inode, and its data in whole blocks plus a block.
TEST(TarEntryCheck, CountsWhatUnpackingTakesOnDisk)
{
    const std::string deep = "pkg/" + std::string(150, 'd');
    // The block size given to the check, and the inodes and bytes it must count.
    struct Footprint {
        const char* what;
        std::string entries;
        std::uint64_t blockSize;
        std::uint64_t inodes;
        std::uint64_t bytes;
    };
    // Each entry, and each folder tar makes on the way, takes one inode; bytes are the data
    // rounded up to whole blocks plus one block. With 4096-byte blocks, 4097 bytes take 2 + 1 = 3
    // blocks, 12288 bytes; with 512-byte blocks they take 9 + 1 = 10, 5120 bytes. "./a" and "a"
    // are the same folder.
    const Footprint cases[] = {
        {"one byte", file("f", "x"), 4096, 1, 8192},
        {"empty file", file("f", ""), 4096, 1, 4096},
        {"a block, and a block and a byte",
         file("a", std::string(4096, 'a')) + file("b", std::string(4097, 'b')), 4096, 2, 8192 + 12288},
        {"the same in 512-byte blocks",
         file("a", std::string(4096, 'a')) + file("b", std::string(4097, 'b')), 512, 2, 4608 + 5120},
        {"folders tar makes on the way", file("a/b/f"), 4096, 3, 8192 + 2 * 4096},
        {"a listed folder counts once", header("a/", '5') + file("a/f") + file("./a/g"), 4096, 3, 4096 + 2 * 8192},
        {"a folder listed after its file", file("a/f") + header("a/", '5'), 4096, 2, 8192 + 4096},
        {"links", file("f") + header("h", '1', 0, "f") + header("s", '2', 0, "/etc"), 4096, 3, 8192 + 2 * 4096},
        {"pax size", pax("size", "5000") + header("big", '0', 0) + padded(std::string(5000, 'p')), 4096, 1,
         12288},
        {"GNU long name", longName(deep + "/f") + file("short"), 4096, 3, 8192 + 2 * 4096},
    };
    for (const auto& c : cases) {
        TarFootprint footprint;
        // The three-argument form fills footprint while it checks, and the archive must still be
        // accepted.
        EXPECT_EQ(checkTarEntries(archive(c.entries), c.blockSize, footprint), "") << c.what;
        EXPECT_EQ(footprint.inodes, c.inodes) << c.what;
        EXPECT_EQ(footprint.bytes, c.bytes) << c.what;
    }
}

// The count holds for what GNU tar and busybox tar really take on a tmpfs:
// small files, folders only named on the way, links, and files of a few
// blocks.
TEST(TarEntryCheck, WhatTarsTakeOnDiskStaysWithinTheFootprint)
{
    // Three archives: 300 one-byte files, 100 files two folders deep whose folders are never
    // listed, and files of sizes around one block plus a symlink, a hard link and a folder.
    std::string small, implicit, mixed;
    for (int i = 0; i < 300; ++i)
        small += file("pkg/f" + std::to_string(i), "x");
    for (int i = 0; i < 100; ++i)
        implicit += file("pkg/d" + std::to_string(i) + "/e/f", "");
    for (size_t size : {1u, 4095u, 4096u, 4097u, 100000u})
        mixed += file("pkg/m" + std::to_string(size), std::string(size, 'm'));
    mixed += header("pkg/s", '2', 0, "m1") + header("pkg/h", '1', 0, "pkg/m1") + header("pkg/e/", '5');
    const std::string tarball = "/tmp/footprint.tar";
    std::filesystem::create_directories("/tmp/unpack");
    const std::vector<std::pair<std::string, std::string>> archives = {
        {"small files", small}, {"implicit folders", implicit}, {"mixed", mixed}};
    for (const auto& [what, entries] : archives) {
        FILE* f = std::fopen(tarball.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string bytes = archive(entries);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        for (const char* tar : {"tar", "busybox tar"}) {
            SCOPED_TRACE(what + ", " + tar);
            // Each tar gets a fresh 64 MiB tmpfs with 10000 inodes, so the free counts before and
            // after differ only by what it unpacked.
            testsupport::SmallTmpfs disk("/tmp/unpack", 64 << 20, 10000);
            struct statvfs fs {};
            ASSERT_EQ(::statvfs("/tmp/unpack", &fs), 0);
            TarFootprint footprint;
            // The check uses the file system's own fragment size as its block size.
            ASSERT_EQ(checkTarFile(tarball, fs.f_frsize, footprint), "");
            const std::uint64_t freeBytes = disk.freeBytes(), freeInodes = disk.freeInodes();
            ASSERT_EQ(std::system((std::string(tar) + " -xf " + tarball + " -C /tmp/unpack").c_str()), 0);
            // What tar really took must not exceed the footprint, in bytes or in inodes.
            EXPECT_LE(freeBytes - disk.freeBytes(), footprint.bytes);
            EXPECT_LE(freeInodes - disk.freeInodes(), footprint.inodes);
            EXPECT_GT(freeInodes - disk.freeInodes(), 0u) << "nothing was unpacked";
        }
    }
}

// `tar -tv` output of one archive: every member name, and the names that are links.
struct Listing {
    // ran stays false when popen or pclose fails.
    bool ran = false;
    std::vector<std::string> names;
    std::set<std::string> links;
};

std::string normalised(std::string name)
{
    // "./a/" and "a" must compare equal, so leading "./" and trailing slashes are removed; a lone
    // "/" is kept.
    while (name.rfind("./", 0) == 0)
        name.erase(0, 2);
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

Listing listWith(const std::string& command)
{
    Listing out;
    // stderr is dropped so that only listing lines are parsed.
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    // The whole output is read before pclose collects the exit status.
    out.ran = ::pclose(p) != -1;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // mode, owner, size, date, time, then the name.
        std::istringstream fields(line);
        // The five fields before the name are skipped; the rest of the line, spaces included, is
        // the name.
        std::string skip;
        for (int i = 0; i < 5; ++i)
            fields >> skip;
        std::string name;
        std::getline(fields >> std::ws, name);
        // A mode starting with 'l' or 'h', or an arrow after the name, marks a link; the arrow and
        // its target are cut off so that only the member's own name is kept.
        bool link = line[0] == 'l' || line[0] == 'h';
        for (const char* arrow : {" -> ", " link to "})
            if (auto at = name.find(arrow); at != std::string::npos) {
                name.erase(at);
                link = true;
            }
        out.names.push_back(name);
        if (link)
            out.links.insert(normalised(name));
    }
    return out;
}

// What the check lets through must look harmless to both tars that may
// unpack it: no absolute name, no "..", nothing beneath a link.
void expectHarmlessListing(const Listing& l, const std::string& tar)
{
    // Raw names are checked for a leading '/', which normalised would not remove anyway.
    for (const auto& raw : l.names) {
        EXPECT_NE(raw.rfind('/', 0), 0u) << tar << " lists an absolute name: " << raw;
        const std::string name = normalised(raw);
        std::string prefix;
        std::istringstream parts(name);
        // No component may be "..", and no earlier prefix may be a listed link; the prefix is
        // checked before the current component joins it, so a link's own name passes.
        for (std::string part; std::getline(parts, part, '/');) {
            EXPECT_NE(part, "..") << tar << " lists a climbing name: " << raw;
            if (!prefix.empty() && l.links.count(prefix))
                ADD_FAILURE() << tar << " lists a name beneath the link " << prefix << ": " << raw;
            prefix += (prefix.empty() ? "" : "/") + part;
        }
    }
}

TEST(TarEntryCheck, NoArchiveItAcceptsListsAnEscapingNameInGnuOrBusyboxTar)
{
    // "pkg/" plus 120 bytes is longer than the 100-byte name field, so these names need a GNU long
    // name.
    const std::string deep = "pkg/" + std::string(120, 'd');
    // Harmless and hostile pieces alike, including links used as folders, pax and long-name
    // headers that change the next entry, and a lone zero block.
    const std::vector<std::string> pieces = {
        file("pkg/a"),
        file("pkg/b/c"),
        header("pkg/d/", '5'),
        header("pkg/s", '2', 0, "/tmp"),
        header("pkg/h", '1', 0, "pkg/s"),
        header("pkg/g", '1', 0, "pkg/a"),
        header("pkg/k", '1', 0, "pkg/g"),
        file("pkg/h/x"),
        file("pkg/s/x"),
        file("pkg/g/x"),
        file("/tmp/x"),
        file("../../tmp/x"),
        header("../../tmp/x", '0', 0, "", true),
        oldGnu(header("../../tmp/y", '0', 0, "", true)),
        pax("path", "pkg/p"),
        pax("path", "/tmp/p"),
        pax("mtime", "1"),
        pax("linkpath", "pkg/s"),
        longName(deep + "/f"),
        longName(deep + "/../../../x"),
        header("././@LongLink", 'K', 6) + padded(std::string("pkg/s", 6)),
        std::string(512, '\0'),
    };
    // A fixed seed yields the same 400 archives on every run, so a failing round can be
    // reproduced.
    std::mt19937 random(20);
    int accepted = 0;
    for (int round = 0; round < 400; ++round) {
        std::string entries;
        // Each archive has one to five pieces.
        const int count = 1 + static_cast<int>(random() % 5);
        for (int i = 0; i < count; ++i)
            entries += pieces[random() % pieces.size()];
        const std::string tarball = archive(entries);
        // Refused archives are skipped, because the property concerns only what the check accepts.
        if (!checkTarEntries(tarball).empty())
            continue;
        ++accepted;
        FILE* f = std::fopen("/tmp/property.tar", "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(tarball.data(), 1, tarball.size(), f);
        std::fclose(f);
        SCOPED_TRACE("round " + std::to_string(round));
        // -P: GNU tar would otherwise list an absolute name without its "/".
        const Listing gnu = listWith("tar -tvPf /tmp/property.tar");
        const Listing busybox = listWith("busybox tar -tvf /tmp/property.tar");
        // Both listings must have run, or the checks below would pass on nothing.
        ASSERT_TRUE(gnu.ran && busybox.ran);
        expectHarmlessListing(gnu, "GNU tar");
        expectHarmlessListing(busybox, "busybox tar");
    }
    // Enough archives must be accepted for the property to have been tried at all.
    EXPECT_GT(accepted, 20) << "too few archives got through to test the property";
}

}  // namespace
