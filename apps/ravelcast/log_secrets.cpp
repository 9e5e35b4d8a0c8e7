/*
 * Keeps one global list of secrets under a mutex; set replaces it, and scrub masks each secret in
 * a copy of the text, following the list's longest-first order.
 */
#include "log_secrets.h"

#include <algorithm>
#include <mutex>

namespace logsecrets {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_secrets;

}  // namespace

void set(std::vector<std::string> secrets)
{
    secrets.erase(std::remove(secrets.begin(), secrets.end(), std::string()), secrets.end());
    // Longest first, so a secret that contains another is masked whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::lock_guard<std::mutex> lock(g_mutex);
    g_secrets = std::move(secrets);
}

std::string scrub(std::string text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& secret : g_secrets) {
        for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
            text.replace(pos, secret.size(), kMask);
            // Searching resumes after the mask, so text just inserted is not searched again.
            pos += std::char_traits<char>::length(kMask);
        }
    }
    return text;
}

}  // namespace logsecrets
