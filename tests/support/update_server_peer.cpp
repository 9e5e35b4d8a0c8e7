/*
 * Runs a Python update server as a child process for a test. A temporary folder holds its
 * scenario, its request log of one JSON object per line, and its ready file, and the constructor
 * returns only once the ready file exists. For TLS, openssl makes a test CA and certificates once
 * per process, and the CA is appended to the system bundle only when TARVEX_SANDBOX is set.
 */
#include "update_server_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "wait_until.h"

namespace testsupport {

namespace {

void makeCert(const std::string& dir, const std::string& name, const std::string& signer)
{
    // The extension file lists both loopback addresses and localhost, so a client may use any of
    // them; it is rewritten on each call.
    const std::string ext = dir + "/san.ext";
    {
        std::ofstream out(ext);
        out << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\n";
    }
    runOrThrow("openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + dir + "/" + name + ".key -out " +
        dir + "/" + name + ".csr");
    // An empty signer makes the certificate sign itself with its own key; otherwise the named
    // certificate and key in dir sign it.
    if (signer.empty())
        runOrThrow("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -signkey " + dir + "/" + name +
            ".key -extfile " + ext + " -out " + dir + "/" + name + ".crt");
    else
        runOrThrow("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + signer + ".crt -CAkey " +
            dir + "/" + signer + ".key -CAcreateserial -extfile " + ext + " -out " + dir + "/" + name + ".crt");
}

}  // namespace

const TestPki& TestPki::trusted(const std::string& dir)
{
    // The static is built once per process, so dir counts only on the first call, and later calls
    // get the same paths whatever they pass.
    static const TestPki pki = [&] {
        TestPki p;
        runOrThrow("mkdir -p " + dir);
        runOrThrow("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarvex-test-ca -keyout " + dir +
            "/ca.key -out " + dir + "/ca.crt");
        makeCert(dir, "server", "ca");
        makeCert(dir, "selfsigned", "");
        p.caCert = dir + "/ca.crt";
        p.serverCert = dir + "/server.crt";
        p.serverKey = dir + "/server.key";
        p.selfSignedCert = dir + "/selfsigned.crt";
        p.selfSignedKey = dir + "/selfsigned.key";
        // Only ever inside the sandbox's copy-on-write overlay.
        if (!std::getenv("TARVEX_SANDBOX"))
            throw std::runtime_error("refusing to change the CA bundle outside the sandbox");
        runOrThrow("sh -c 'cat " + p.caCert + " >> /etc/ssl/certs/ca-certificates.crt'");
        return p;
    }();
    return pki;
}

UpdateServerPeer::UpdateServerPeer(const nlohmann::json& scenario, Options options) : m_options(std::move(options))
{
    char tmpl[] = "/tmp/update-server-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the created folder's name.
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    setScenario(scenario);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/update_server.py",
                                     "--scenario", m_dir + "/scenario.json",
                                     "--log", m_dir + "/requests.log",
                                     "--ready", m_dir + "/ready",
                                     "--bind", m_options.host,
                                     "--port", std::to_string(m_options.port)};
    if (m_options.tls != Tls::None) {
        const TestPki& pki = TestPki::trusted();
        const bool self = m_options.tls == Tls::SelfSigned;
        args.insert(args.end(), {"--cert", self ? pki.selfSignedCert : pki.serverCert, "--key",
                                 self ? pki.selfSignedKey : pki.serverKey});
    }
    // The lambda holds its own copy of args, which keeps argv's strings alive in the child; execv
    // returns only on failure, and the child then ends with 127.
    m_process = std::make_unique<ChildProcess>([args] {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 127;
    });
    // The server writes its ready file once it listens. A Python start-up on
    // a loaded machine (with the sanitizer runtime preloaded) can take many
    // seconds: the limit only guards a hang, and a server that ends before
    // listening (its reason on the test's standard error) is reported at once.
    const std::string ready = m_dir + "/ready";
    int ended = -1;
    waitUntil(
        [&] {
            // A zero wait only polls: -1 is taken as still running, and any other value as the end
            // status.
            ended = m_process->wait(std::chrono::milliseconds(0));
            return ended != -1 || ::access(ready.c_str(), F_OK) == 0;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(20));
    // The ready file is checked first, so a server that made it and then ended still counts as
    // started.
    if (::access(ready.c_str(), F_OK) == 0)
        return;
    if (ended != -1)
        throw std::runtime_error("update server ended with status " + std::to_string(ended) + " before listening");
    throw std::runtime_error("update server not listening after 90 s");
}

UpdateServerPeer::~UpdateServerPeer()
{
    m_process.reset();  // kills and reaps
    std::system(("rm -rf " + m_dir).c_str());
}

void UpdateServerPeer::setScenario(const nlohmann::json& scenario)
{
    // Writing a temporary file and renaming it over scenario.json means the server sees either the
    // whole old scenario or the whole new one.
    const std::string tmp = m_dir + "/scenario.json.tmp";
    {
        std::ofstream out(tmp);
        out << scenario.dump();
    }
    ::rename(tmp.c_str(), (m_dir + "/scenario.json").c_str());
}

std::vector<nlohmann::json> UpdateServerPeer::requests() const
{
    std::vector<nlohmann::json> out;
    std::ifstream in(m_dir + "/requests.log");
    std::string line;
    // Blank lines are skipped, and any other line that is not valid JSON makes parse throw.
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> UpdateServerPeer::requests(const std::string& method, const std::string& path) const
{
    std::vector<nlohmann::json> out;
    // The whole log is read and filtered again on each call, and both method and path must match
    // exactly.
    for (auto& r : requests())
        if (r["method"] == method && r["path"] == path)
            out.push_back(r);
    return out;
}

std::string UpdateServerPeer::origin() const
{
    return std::string(m_options.tls == Tls::None ? "http://" : "https://") + m_options.host + ":" +
           std::to_string(m_options.port);
}

}  // namespace testsupport
