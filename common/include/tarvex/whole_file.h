#pragma once
// Whole-file reads, and replacements that a crash can never leave half done.

#include <sys/types.h>

#include <string>

namespace tarvex {

// The whole content of `path`; false (errno set) when it cannot be read.
bool readWholeFile(const std::string& path, std::string& content);

// Writes `size` bytes to a new temporary file beside `path`, with `mode`, and
// flushes it to storage. Returns its descriptor (close-on-exec) and name, or
// -1 (errno set) with nothing left behind.
int writeTemporaryBeside(const std::string& path, const char* data, size_t size, mode_t mode, std::string& tmp_path);

// The folder holding `path` ("." for a bare name).
std::string directoryOf(const std::string& path);

// Flushes the folder holding `path`, so a rename into it survives a crash.
bool syncDirectoryOf(const std::string& path);

// Writes all of `data`, resuming after interruptions and short writes.
bool writeAll(int fd, const char* data, size_t size);

// `path` with every symbolic link resolved, when it names an existing file;
// otherwise `path` itself.
std::string resolvedPath(const std::string& path);

// A temporary file renamed over `path` (over the file it links to, when it is
// a symbolic link): `path` holds the old content or the new one, never a
// part. A new file gets `mode`; an existing one keeps its own.
bool replaceWholeFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace tarvex
