#pragma once
// Checks an uncompressed tar archive (ustar, GNU and pax headers) before it
// is unpacked: every entry must stay inside the folder it is unpacked into,
// whatever tar does the unpacking.

#include <cstddef>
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
