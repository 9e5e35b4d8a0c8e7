// The updater's package download against the curl tool, in the same run and
// from the same server: a 64 MiB package over loopback TLS, served by
// openssl s_server. Reports both rates, their ratio (ours / curl; it should
// stay at 0.8 or more) and how much our peak resident memory grew, as a
// fraction of the package size (it should stay below 0.1: the board has
// little memory). Run it inside tarvex-sandbox with --net, or on a machine
// where a loopback port is free.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>

#include "curl_client.h"
#include "package_download.h"

extern char** environ;

namespace {

constexpr size_t kPackageSize = 64u << 20;

bool canConnect(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A TLS file server over a folder holding the package.
class PackageServer {
public:
    PackageServer()
    {
        char tmpl[] = "/tmp/tarvex-bench-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        const std::string d = m_dir;
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + d +
                     "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1 && head -c " + std::to_string(kPackageSize) +
                     " /dev/urandom > " + d + "/update.tar.gz")
                        .c_str());
        for (m_port = 24000 + ::getpid() % 20000; canConnect(m_port); ++m_port) {
        }
        const std::string port = std::to_string(m_port);
        const char* argv[] = {"openssl", "s_server", "-quiet", "-WWW", "-http_server_binmode", "-accept", port.c_str(),
                              "-cert", "cert.pem", "-key", "key.pem", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.c_str());
        posix_spawnp(&m_pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 200 && !canConnect(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~PackageServer()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        std::filesystem::remove_all(m_dir);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/update.tar.gz"; }
    std::string target() const { return m_dir + "/downloaded"; }

private:
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

long peakRssKiB()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double seconds(const std::function<bool()>& body, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PackageDownloadAgainstCurlTool(benchmark::State& state)
{
    PackageServer server;
    skip_validate = true;  // a throw-away certificate; curl gets -k alike
    const long rssBefore = peakRssKiB();
    double ours = 0, curl = 0;
    for (auto _ : state) {
        bool ok = false;
        ours += seconds([&] { return downloadPackageFile(server.url(), server.target()).error.empty(); }, ok);
        if (!ok || std::filesystem::file_size(server.target()) != kPackageSize) {
            state.SkipWithError("our download failed");
            return;
        }
        curl += seconds(
            [&] {
                return std::system(("curl -k -s -o " + server.target() + " " + server.url()).c_str()) == 0;
            },
            ok);
        if (!ok) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    const double mib = static_cast<double>(kPackageSize) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["ours_MiB_per_s"] = mib / ours;
    state.counters["curl_MiB_per_s"] = mib / curl;
    state.counters["rate_ratio"] = curl / ours;
    state.counters["rss_growth_of_package"] =
        static_cast<double>(peakRssKiB() - rssBefore) * 1024.0 / static_cast<double>(kPackageSize);
}
BENCHMARK(BM_PackageDownloadAgainstCurlTool)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
