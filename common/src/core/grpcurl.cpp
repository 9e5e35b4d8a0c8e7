/*
 * Runs the grpcurl tool against one server address. exec checks the address and the method name
 * against a small character set, then builds one shell command in which only the request body is
 * quoted. request joins the captured output lines into one string, with nothing between them. A
 * refused address or method is logged and returns an empty result without running anything, so
 * request then gives an empty string.
 */
#include "tarvex/grpcurl.h"

#include <string_view>

#include "tarvex/defaults.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// Address and method go to the shell unquoted, so they may hold only what a
// host:port or a package.Service/Method name needs; a leading "-" would make
// them an option of the tool.
bool isPlainWord(const std::string& text, const char* extra)
{
    if (text.empty() || text.front() == '-')
        return false;
    for (unsigned char c : text) {
        // Letters and digits always pass; any other character passes only if it is in `extra`, so
        // "host:50051" passes as an address but "a b" or "x;y" does not.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != '\0' && std::string_view(extra).find(static_cast<char>(c)) != std::string_view::npos);
        if (!plain)
            return false;
    }
    return true;
}

}  // namespace

GRPCurl::GRPCurl(const std::string& address) : m_address(address) {}

GRPCurl::~GRPCurl() = default;

execute_return GRPCurl::exec(const std::string& data, const std::string& method, bool plaintext,
                             bool emit_defaults) const
{
    // The extra characters admit host names and bracketed IPv6 literals such as [::1]:50051.
    if (!isPlainWord(m_address, "._-:[]")) {
        Logger::log(level::err, "grpcurl: refusing server address '%s'", m_address.c_str());
        return {};
    }
    if (!isPlainWord(method, "._-/")) {
        Logger::log(level::err, "grpcurl: refusing method name '%s'", method.c_str());
        return {};
    }
    // An unset flag leaves an empty word, which the shell drops as an extra space.
    return execute_command_ret("%s %s %s -d %s %s %s", tarvex::Defaults::grpcurl_bin_path.c_str(),
                               plaintext ? "-plaintext" : "", emit_defaults ? "-emit-defaults" : "",
                               shell_quote(data).c_str(), m_address.c_str(), method.c_str());
}

std::string GRPCurl::request(const std::string& data, const std::string& method, bool plaintext,
                             bool emit_defaults) const
{
    std::string text;
    for (const auto& line : exec(data, method, plaintext, emit_defaults).output)
        text += line;
    return text;
}
