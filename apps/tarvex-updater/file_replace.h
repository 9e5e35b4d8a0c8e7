#pragma once
// Files replaced whole on the aircraft's root file systems: each lands under
// a temporary name beside its target, is flushed and renamed over it, so a
// power cut leaves the old file or the new one, never a part (and a running
// program keeps the file it was started from).

#include <string>

// Copies `source` (a regular file, streamed, or a symbolic link) over
// `target`; a file gets the source's mode. False with errno set.
bool replaceWithCopy(const std::string& source, const std::string& target);

// Copies the tree under `from` over the folder `to`: missing folders are
// made, an existing folder (or a link to one) is entered, every file and link
// is replaced whole. Stops at the first failure and names it in `failed`.
bool installTree(const std::string& from, const std::string& to, std::string& failed);
