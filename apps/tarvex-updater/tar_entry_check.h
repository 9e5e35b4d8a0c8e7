#pragma once
// Checks an uncompressed tar archive (ustar, GNU and pax headers) before it
// is unpacked: every entry must stay inside the folder it is unpacked into,
// whatever tar does the unpacking.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Empty when every entry is acceptable; otherwise the reason for the first
// bad one. Refused: absolute names, ".." in a name, an entry beneath a
// symbolic link of the same archive, a hard link to a name that is not an
// earlier entry of the archive or that is itself a link, two extended
// headers of one kind before an entry, anything but zeros after the first
// zero block, and archives whose headers do not parse.
std::string checkTarEntries(std::string_view archive);

// The same for a file on disk, read in blocks.
std::string checkTarFile(const std::string& path);

// What unpacking an archive takes on a file system that allocates in blocks
// of a given size: an inode for each entry and for each folder tar makes on
// the way to one that no entry names, and for each of them its data rounded
// up to whole blocks plus one block (its folder's record of it, a folder's
// own block). Small files cost far more than their bytes: 9,000 one-byte
// files take 36 MiB in 4 KiB blocks.
struct TarFootprint {
    std::uint64_t inodes = 0;
    std::uint64_t bytes = 0;  // capped at the largest std::uint64_t
};

// The checks above, and when the archive is acceptable its footprint on a file
// system of `blockSize`-byte blocks.
std::string checkTarFile(const std::string& path, std::uint64_t blockSize, TarFootprint& footprint);
std::string checkTarEntries(std::string_view archive, std::uint64_t blockSize, TarFootprint& footprint);
