#pragma once
// A tmpfs of a chosen size laid over a folder for one test, inside the
// sandbox's own mount namespace: filling it is quick and harms nothing, and
// the folder's earlier content shows again once it is gone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class SmallTmpfs {
public:
    // `inodes`: how many files and folders it holds (0: no limit, and then
    // it reports no inode count at all); tmpfs's own default when not given.
    SmallTmpfs(std::string dir, std::uint64_t bytes, std::optional<std::uint64_t> inodes = {});
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    // Bytes still free on it.
    std::uint64_t freeBytes() const;
    // Inodes still free on it.
    std::uint64_t freeInodes() const;

private:
    std::string m_dir;
};

// Every entry below `dir`, as paths relative to it, sorted; folders end
// with "/".
std::vector<std::string> treeOf(const std::string& dir);

}  // namespace testsupport
