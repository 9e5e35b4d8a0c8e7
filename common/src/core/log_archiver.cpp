/*
 * Builds a log archive from a base path through a chain of shell tools: tar over the collected
 * files, then gzip, then a password-protected zip. Each step appends its extension to
 * m_current_path, which even the const methods change, so after create it names the last file
 * produced. create resets it to the base path first, so repeated calls do not stack extensions.
 * Every path reaches the shell through operand.
 */
#include "tarvex/log_archiver.h"

#include <cctype>

#include "tarvex/command_runner.h"

namespace {

// A path as one word of a tool's command line: quoted, and starting with "./"
// when it would otherwise start with "-", so no tool takes it for an option.
std::string operand(const std::string& path)
{
    // For example "-x.log" becomes the quoted word './-x.log'; an empty path is only quoted.
    return shell_quote(!path.empty() && path.front() == '-' ? "./" + path : path);
}

}  // namespace

LogArchiver::LogArchiver(const std::string& base_path) : m_base_path(base_path), m_current_path(base_path) {}

void LogArchiver::addFiles(const std::vector<std::string>& files)
{
    m_files.insert(m_files.end(), files.begin(), files.end());
}

std::string LogArchiver::list_str() const
{
    std::string list;
    for (const auto& file : m_files)
        list += file + " ";
    return list;
}

std::string LogArchiver::quotedFiles() const
{
    std::string list;
    for (const auto& file : m_files)
        list += operand(file) + " ";
    return list;
}

void LogArchiver::applyExtension(const std::string& extension) const
{
    if (!extension.empty())
        m_current_path += "." + extension;
}

int LogArchiver::archive(const std::string& extension) const
{
    applyExtension(extension);
    return execute_command_format("tar -v -c -f %s %s", operand(m_current_path).c_str(), quotedFiles().c_str());
}

int LogArchiver::compress(const std::string& extension) const
{
    const std::string source = m_current_path;
    applyExtension(extension);
    // gzip names its product itself: the source with ".gz" appended.
    return execute_command_format("gzip -v -r %s", operand(source).c_str());
}

int LogArchiver::encrypt(const std::string& extension, const std::string& password) const
{
    const std::string source = m_current_path;
    applyExtension(extension);
    const std::string target = operand(m_current_path);
    const std::string quoted_source = operand(source);

    char command[kCommandBufferSize] = {};
    // The salt is appended to the password before quoting, so the zip opens with password plus
    // salt, not the password alone; a failed format returns -1 before anything runs.
    if (!tarvex::detail::format_command(command, "zip -v -P %s %s %s", shell_quote(password + salt).c_str(),
                                        target.c_str(), quoted_source.c_str()))
        return -1;
    // The log shows the command with the password masked.
    char shown[kCommandBufferSize] = {};
    if (!tarvex::detail::format_command(shown, "zip -v -P %s %s %s", "'********'", target.c_str(),
                                        quoted_source.c_str()))
        return -1;
    return execute_command_redacted(command, shown).status;
}

int LogArchiver::create(std::string& output, const std::string& password, bool compress)
{
    m_current_path = m_base_path;
    // Each step runs only if the one before returned 0; with base "logs", compression and a
    // password the result is logs.tar.gz.zip, and with neither it is logs.tar.
    int status = archive("tar");
    if (compress && status == 0)
        status = this->compress("gz");
    if (status == 0 && !password.empty())
        status = encrypt("zip", password);
    // output is set even on failure and names the file the last attempted step was to produce.
    output = m_current_path;
    return status;
}

std::string LogArchiver::make_archive_name()
{
    const execute_return date = execute_command_ret("date %s", "+%Y_%m_%d-%H_%M_%S");
    if (date.status != 0 || date.output.empty())
        return "logs";

    std::string name;
    // Only the last output line is used; letters and control characters such as the newline are
    // dropped, so the digits, underscores and hyphen of the format remain.
    for (unsigned char c : date.output.back())
        if (!std::iscntrl(c) && !std::isalpha(c))
            name += static_cast<char>(c);
    return name.empty() ? "logs" : name;
}
