#pragma once
// The scripted update server (tests/peers/update_server.py) run for a test,
// and the TLS material it serves: a test CA trusted through the sandbox's
// copy-on-write "/etc/ssl/certs" (the test needs "--overlay /etc/ssl/certs"),
// and a self-signed certificate nobody trusts.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsupport {

struct TestPki {
    std::string caCert;
    std::string serverCert, serverKey;          // for 127.0.0.1, 127.0.0.2, localhost; signed by the CA
    std::string selfSignedCert, selfSignedKey;  // the same names, signed by nobody trusted
    // Makes the material under `dir` (once per process) and appends the CA
    // to the system bundle.
    static const TestPki& trusted(const std::string& dir = "/tmp/pki");
};

class UpdateServerPeer {
public:
    enum class Tls { Trusted, SelfSigned, None };
    struct Options {
        std::string host = "127.0.0.1";
        int port = 443;
        Tls tls = Tls::Trusted;
    };

    explicit UpdateServerPeer(const nlohmann::json& scenario, Options options);
    explicit UpdateServerPeer(const nlohmann::json& scenario) : UpdateServerPeer(scenario, Options()) {}
    ~UpdateServerPeer();

    // Replaces the scenario; answer turns already given keep counting.
    void setScenario(const nlohmann::json& scenario);
    // Every request so far, oldest first.
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) const;
    // "https://HOST:PORT" or "http://HOST:PORT".
    std::string origin() const;

private:
    std::string m_dir;
    Options m_options;
    std::unique_ptr<ChildProcess> m_process;
};

}  // namespace testsupport
