#pragma once
// Packs files into one archive with the shell tools: a tar file, optionally
// gzip-compressed, optionally wrapped in a password-protected zip file.
// Each step's status is the tool's exit code (0 success, 1 when the tool
// cannot be started, -1 when the command line does not fit).

#include <string>
#include <vector>

class LogArchiver {
public:
    // Appended to every zip password; whoever opens the archives knows it.
    static const std::string salt;

    // `base_path` is the archive path without extensions.
    explicit LogArchiver(const std::string& base_path);

    void addFiles(const std::vector<std::string>& files);
    // Every path followed by one blank.
    std::string list_str() const;

    // Each step appends "." and a non-empty `extension` to the current path.
    int archive(const std::string& extension) const;   // tar the files into it
    int compress(const std::string& extension) const;  // gzip the previous product
    int encrypt(const std::string& extension, const std::string& password) const;  // zip it

    // tar, then gzip when `compress`, then zip when `password` is not empty;
    // stops at the first failing step. `output` gets the last path formed.
    int create(std::string& output, const std::string& password, bool compress);

    // "YYYY_MM_DD-HH_MM_SS" from `date`, or "logs" when that fails.
    static std::string make_archive_name();

private:
    void applyExtension(const std::string& extension) const;
    std::string quotedFiles() const;

    std::string m_base_path;
    mutable std::string m_current_path;
    std::vector<std::string> m_files;
};
