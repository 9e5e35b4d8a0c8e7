#include "tar_entry_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <vector>

namespace {

constexpr size_t kBlock = 512;
// Long names and pax records are read whole; a package has no need of more.
constexpr uint64_t kMaxMetaSize = 1 << 20;

// Where the archive's bytes come from: memory for tests and fuzzing, a file
// (never read whole: the board has little memory) for packages.
class Source {
public:
    virtual ~Source() = default;
    virtual bool read(char* out, size_t n) = 0;  // exactly n bytes, or false
    virtual bool skip(uint64_t n) = 0;
    // Up to n bytes; fewer only at the end.
    virtual size_t readSome(char* out, size_t n) = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view data) : m_data(data) {}
    bool read(char* out, size_t n) override
    {
        if (m_data.size() - m_pos < n)
            return false;
        std::memcpy(out, m_data.data() + m_pos, n);
        m_pos += n;
        return true;
    }
    bool skip(uint64_t n) override
    {
        if (m_data.size() - m_pos < n)
            return false;
        m_pos += n;
        return true;
    }
    size_t readSome(char* out, size_t n) override
    {
        const size_t got = std::min(n, m_data.size() - m_pos);
        std::memcpy(out, m_data.data() + m_pos, got);
        m_pos += got;
        return got;
    }

private:
    std::string_view m_data;
    size_t m_pos = 0;
};

class FileSource final : public Source {
public:
    explicit FileSource(std::FILE* f) : m_file(f) {}
    bool read(char* out, size_t n) override { return std::fread(out, 1, n, m_file) == n; }
    bool skip(uint64_t n) override
    {
        char buf[4096];
        while (n > 0) {
            const size_t step = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
            if (std::fread(buf, 1, step, m_file) != step)
                return false;
            n -= step;
        }
        return true;
    }
    size_t readSome(char* out, size_t n) override { return std::fread(out, 1, n, m_file); }

private:
    std::FILE* m_file;
};

bool onlyZerosFollow(Source& source)
{
    char buf[4096];
    for (;;) {
        const size_t got = source.readSome(buf, sizeof buf);
        if (got == 0)
            return true;
        if (std::any_of(buf, buf + got, [](char c) { return c != 0; }))
            return false;
    }
}

std::string field(const char* header, size_t offset, size_t length)
{
    const char* start = header + offset;
    return std::string(start, strnlen(start, length));
}

// Octal with optional spaces and NULs, or GNU base-256 when the top bit of
// the first byte is set.
std::optional<uint64_t> number(const unsigned char* p, size_t length)
{
    uint64_t value = 0;
    if (p[0] & 0x80) {
        if (p[0] & 0x40)
            return std::nullopt;  // negative
        value = p[0] & 0x3F;
        for (size_t i = 1; i < length; ++i) {
            if (value >> 55)
                return std::nullopt;
            value = (value << 8) | p[i];
        }
        return value;
    }
    size_t i = 0;
    while (i < length && p[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (value >> 60)
            return std::nullopt;
        value = value * 8 + (p[i] - '0');
        digits = true;
    }
    for (; i < length; ++i)
        if (p[i] != ' ' && p[i] != '\0')
            return std::nullopt;
    if (!digits)
        return std::nullopt;
    return value;
}

bool checksumMatches(const unsigned char* h)
{
    auto stored = number(h + 148, 8);
    if (!stored)
        return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= 148 && i < 156;
        unsignedSum += inField ? ' ' : h[i];
        signedSum += inField ? ' ' : static_cast<signed char>(h[i]);
    }
    return *stored == unsignedSum || static_cast<int64_t>(*stored) == signedSum;
}

// The name split into its components, "." and empty ones dropped; nothing
// when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> components(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// pax records: "<length> <key>=<value>\n", each length counting itself.
std::optional<std::vector<std::pair<std::string, std::string>>> paxRecords(const std::string& data)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos < data.size()) {
        if (data[pos] == '\0')
            break;  // padding
        size_t space = data.find(' ', pos);
        if (space == std::string::npos || space == pos || space - pos > 10)
            return std::nullopt;
        size_t length = 0;
        for (size_t i = pos; i < space; ++i) {
            if (data[i] < '0' || data[i] > '9')
                return std::nullopt;
            length = length * 10 + static_cast<size_t>(data[i] - '0');
        }
        if (length <= space - pos + 1 || length > data.size() - pos || data[pos + length - 1] != '\n')
            return std::nullopt;
        const std::string record = data.substr(space + 1, pos + length - 1 - (space + 1));
        const size_t eq = record.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        out.emplace_back(record.substr(0, eq), record.substr(eq + 1));
        pos += length;
    }
    return out;
}

struct Entry {
    std::string name;
    char type;
    uint64_t size;  // of its data
    std::string link;
    // The name a tar that reads the ustar prefix field of any header would
    // see; checked as well, so the two readings cannot disagree unnoticed.
    std::string prefixedName;
};

// The paths an archive's entries put on disk, as a tree of their
// components: its nodes are every entry and every folder tar makes on the
// way to one. Built one component at a time, so a name of many components
// costs no more than its length.
class PathTree {
public:
    void add(const std::vector<std::string>& parts)
    {
        size_t at = 0;
        for (const auto& part : parts) {
            const auto found = m_nodes[at].children.find(part);
            if (found != m_nodes[at].children.end()) {
                at = found->second;
                continue;
            }
            const size_t added = m_nodes.size();
            m_nodes[at].children.emplace(part, added);
            m_nodes.emplace_back();
            at = added;
        }
        m_nodes[at].named = true;
    }
    // Folders that only lead to entries: no entry of their own names them.
    uint64_t unnamedFolders() const
    {
        return static_cast<uint64_t>(
            std::count_if(m_nodes.begin() + 1, m_nodes.end(), [](const Node& n) { return !n.named; }));
    }

private:
    struct Node {
        std::map<std::string, size_t> children;
        bool named = false;
    };
    std::vector<Node> m_nodes = std::vector<Node>(1);  // the folder unpacked into
};

uint64_t cappedSum(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string check(Source& source, uint64_t blockSize, TarFootprint& footprint)
{
    std::vector<Entry> entries;
    std::optional<std::string> longName, longLink;
    std::optional<uint64_t> paxSize;
    // Extended headers seen since the last entry, by type. Two of a kind
    // before one entry are merged differently by different tars (GNU tar
    // lets a second pax header without a path leave the ustar name in force).
    std::map<char, int> extended;
    unsigned char header[kBlock];
    bool ended = false;
    while (!ended) {
        if (!source.read(reinterpret_cast<char*>(header), kBlock)) {
            if (entries.empty())
                return "not a tar archive";
            break;  // tar accepts an archive without its end blocks
        }
        bool zero = true;
        for (unsigned char c : header)
            zero = zero && c == 0;
        if (zero) {
            // GNU tar stops at the first zero block, busybox tar reads on:
            // anything but zeros after it would be read by one and not the
            // other.
            if (!onlyZerosFollow(source))
                return "data after the end of the tar archive";
            ended = true;
            break;
        }
        if (!checksumMatches(header))
            return "damaged tar header";
        auto size = number(header + 124, 12);
        if (!size)
            return "bad size in tar header";
        const char type = static_cast<char>(header[156]);
        const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
        const char* h = reinterpret_cast<const char*>(header);

        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (*size > kMaxMetaSize)
                return "oversized tar metadata";
            if (++extended[type] > 1)
                return "more than one extended header before an entry";
            std::string data(static_cast<size_t>(*size), '\0');
            if (!source.read(data.data(), data.size()) || !source.skip(padded - *size))
                return "truncated tar archive";
            if (type == 'L' || type == 'K') {
                data.resize(strnlen(data.c_str(), data.size()));
                (type == 'L' ? longName : longLink) = data;
                continue;
            }
            auto records = paxRecords(data);
            if (!records)
                return "bad pax header";
            for (const auto& [key, value] : *records) {
                const bool isName = key == "path" || key == "GNU.sparse.name";
                if (type == 'g' && (isName || key == "linkpath"))
                    return "global pax header names a path";
                if (isName)
                    longName = value;
                else if (key == "linkpath")
                    longLink = value;
                else if (key == "size") {
                    // tar takes the entry's data length from here: skipping by
                    // the header's size would read past a hidden header.
                    if (type == 'g' || value.empty() || value.size() > 18 ||
                        value.find_first_not_of("0123456789") != std::string::npos)
                        return "bad pax size";
                    paxSize = std::stoull(value);
                }
            }
            continue;
        }

        if (paxSize)
            size = paxSize;
        const uint64_t dataBlocks = (*size + kBlock - 1) / kBlock * kBlock;
        paxSize.reset();
        extended.clear();
        Entry e;
        e.type = type;
        e.size = *size;
        if (longName) {
            e.name = *longName;
        } else {
            e.name = field(h, 0, 100);
            // POSIX ustar keeps the leading part of a long name in "prefix";
            // old GNU headers keep times there instead.
            const std::string prefix = field(h, 345, 155);
            if (!prefix.empty()) {
                if (std::memcmp(h + 257, "ustar\0", 6) == 0)
                    e.name = prefix + "/" + e.name;
                else
                    e.prefixedName = prefix + "/" + e.name;
            }
        }
        e.link = longLink ? *longLink : field(h, 157, 100);
        longName.reset();
        longLink.reset();
        if (type == 'M')
            return "multi-volume tar archive";
        // An old GNU sparse file may continue its map in extension blocks
        // between the header and the data.
        if (type == 'S') {
            unsigned char extended = header[482];
            while (extended) {
                unsigned char block[kBlock];
                if (!source.read(reinterpret_cast<char*>(block), kBlock))
                    return "truncated tar archive";
                extended = block[504];
            }
        }
        // Links and folders carry no data. Tar implementations disagree on
        // whether to skip a size given for them, so such an entry could hide
        // a header from this check: refused.
        const bool dataless = type == '1' || type == '2' || type == '5';
        if (dataless && *size != 0)
            return "link or folder entry with data: " + e.name;
        if (!dataless && !source.skip(dataBlocks))
            return "truncated tar archive";
        entries.push_back(std::move(e));
    }

    std::set<std::string> symlinks;
    std::set<std::string> links;  // symbolic and hard links
    std::set<std::string> seen;
    std::vector<std::pair<std::vector<std::string>, const Entry*>> named;
    PathTree paths;
    for (const auto& e : entries) {
        auto parts = components(e.name);
        if (!parts || (!e.prefixedName.empty() && !components(e.prefixedName)))
            return "entry leaves the folder: " + e.name;
        paths.add(*parts);
        if (e.type == '1') {
            auto target = components(e.link);
            if (!target || target->empty() || !seen.count(joined(*target)))
                return "hard link to outside the archive: " + e.name;
            // Tars differ on whether such a link is a copy of the link or of
            // what it points to; a name beneath it could then leave the folder.
            if (links.count(joined(*target)))
                return "hard link to a link: " + e.name;
        }
        if (e.type == '2')
            symlinks.insert(joined(*parts));
        if (e.type == '1' || e.type == '2')
            links.insert(joined(*parts));
        seen.insert(joined(*parts));
        named.emplace_back(std::move(*parts), &e);
        if (!e.prefixedName.empty())
            named.emplace_back(*components(e.prefixedName), &e);
    }
    for (const auto& [parts, e] : named) {
        std::string prefix;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            prefix += (i ? "/" : "") + parts[i];
            if (symlinks.count(prefix))
                return "entry beneath a symbolic link: " + e->name;
        }
        if (e->type == '1') {
            auto target = components(e->link);
            std::string tp;
            for (size_t i = 0; i + 1 < target->size(); ++i) {
                tp += (i ? "/" : "") + (*target)[i];
                if (symlinks.count(tp))
                    return "hard link beneath a symbolic link: " + e->name;
            }
        }
    }
    // Counted high rather than low: a hard link or a name given twice takes
    // no inode of its own, and tmpfs gives folders no block.
    const uint64_t block = std::max<uint64_t>(blockSize, 1);
    const uint64_t folders = paths.unnamedFolders();
    footprint.inodes = entries.size() + folders;
    uint64_t bytes = 0;
    for (const auto& e : entries)
        bytes = cappedSum(bytes, cappedSum((e.size + block - 1) / block * block, block));
    footprint.bytes = folders > UINT64_MAX / block ? UINT64_MAX : cappedSum(bytes, folders * block);
    return {};
}

}  // namespace

std::string checkTarEntries(std::string_view archive, std::uint64_t blockSize, TarFootprint& footprint)
{
    MemorySource source(archive);
    return check(source, blockSize, footprint);
}

std::string checkTarEntries(std::string_view archive)
{
    TarFootprint unused;
    return checkTarEntries(archive, kBlock, unused);
}

std::string checkTarFile(const std::string& path, std::uint64_t blockSize, TarFootprint& footprint)
{
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!f)
        return "cannot open " + path;
    FileSource source(f.get());
    return check(source, blockSize, footprint);
}

std::string checkTarFile(const std::string& path)
{
    TarFootprint unused;
    return checkTarFile(path, kBlock, unused);
}
