#pragma once
// Starts the simulated QMI modem (tests/peers/qmi-modem) for one test: writes
// its scenario, reads back the device path it serves, and makes the sysfs
// entry that lets libqmi pick QMI for that device. The test's sandbox must
// give it a writable /sys/class:   // sandbox: --tmpfs /sys/class
// The modem is stopped when the object goes.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"

namespace testsupport {

class FakeQmiModem {
public:
    explicit FakeQmiModem(const nlohmann::json& scenario = nlohmann::json::object());
    ~FakeQmiModem();

    FakeQmiModem(const FakeQmiModem&) = delete;
    FakeQmiModem& operator=(const FakeQmiModem&) = delete;

    const std::string& devicePath() const { return m_device; }
    // Replaces the scenario while the modem runs; returns once it took it.
    void setScenario(const nlohmann::json& scenario);
    // The requests received so far, one JSON object each (service, message,
    // cid, tlvs), optionally only those "<SERVICE>.<Message>".
    std::vector<nlohmann::json> requests(const std::string& name = {}) const;

private:
    std::optional<PeerProcess> m_peer;
    std::string m_scenarioPath;
    std::string m_logPath;
    std::string m_device;
    std::string m_sysEntry;
};

}  // namespace testsupport
