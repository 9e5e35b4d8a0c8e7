#pragma once
// Exclusive, scoped access to one small data file: the object opens the file,
// holds an exclusive flock on it from construction to destruction, and reads
// or replaces its content meanwhile. All failures throw tarvex::lockfile_error.

#include <sys/types.h>

#include <string>
#include <vector>

class FileLock {
public:
    // Opens (creating with `mode` less the umask) and locks `path`, retrying a
    // held lock `retries` more times with `pause_ms` between attempts.
    // A symbolic link is followed: the file it names is the one locked, read
    // and replaced, and the link stays a link.
    // With `giveUp`, the retries end early once it returns true (a program
    // that is stopping), as if they had all failed.
    FileLock(const std::string& path, int pause_ms, int retries, mode_t mode = 0666, bool (*giveUp)() = nullptr);
    virtual ~FileLock();

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Replace the whole content atomically: a crash leaves the old content or
    // the new one, never an empty or partial file. The file keeps its mode.
    void writeToFile(const std::string& data);
    void writeToFile(const std::vector<char>& data);
    void appendToFile(const std::string& data);

    // Sets the file's permission bits (kept by later writes); false when the
    // change is refused.
    bool setMode(mode_t mode);

    std::string readFromFile();
    std::vector<char> readBinaryFromFile();

private:
    void replaceContent(const char* data, size_t size);
    std::vector<char> readAll();

    int m_fd = -1;
    std::string m_path;
    std::string m_target;  // `m_path` with every symbolic link resolved
    int m_pause_ms;
    int m_retries;
};
