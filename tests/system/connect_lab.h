#pragma once
// The uplink manager's test bench: wwan0 as one end of a veth pair whose
// other end ("wpeer", 10.64.0.1/24) lives in the namespace "peer", the
// simulated QMI modem, an optional DHCP server and raw-IP switch in the peer
// folder, and the real tarvex-connect with its output read line by line.
// Sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc
//          --preload @BIN@/tests/peers/i2c/libi2c-double.so

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_qmi_modem.h"
#include "peer_process.h"

namespace connectlab {

using namespace std::chrono_literals;

inline constexpr const char* kLeaseFile = "/tmp/udhcpd.leases";
inline constexpr const char* kRawIpLog = "/tmp/raw_ip.log";
// The panel's devices on bus 0: screen, SIM module (both slots inserted), LED.
inline constexpr const char* kPanelBuses = "0:3c=ssd1306,3b=sim/20=03,45=aw2023";

// The simulated modem registered and connected, one SIM ready, LTE at
// -75 dBm.
inline const nlohmann::json kConnected = {{"registration", 1},
                                          {"connection", 2},
                                          {"sims", {{{"state", 1}, {"upin", 0}}}},
                                          {"signal", {{"strength", -75}, {"radio", 8}}}};

// A test of tarvex-connect with the panel's devices on the I2C double.
class PanelBench : public ::testing::Test {
protected:
    void SetUp() override;
};

void sh(const std::string& command);
std::string output(const std::string& command);

class Network {
public:
    // With `wan` false no wwan0 exists.
    explicit Network(bool wan = true);
    ~Network();
    // busybox udhcpd on wpeer offering 10.64.0.10-20 and these DNS servers,
    // and `routes` ("NET/BITS GATEWAY", comma-separated) as static routes.
    void startDhcp(const std::vector<std::string>& dns, const std::string& routes = {});
    // The raw-IP switch over /sys/class/net/wwan0, reading `initial`; one
    // mounted before is replaced (a driver instance that starts anew in
    // Ethernet mode).
    void mountRawIp(const std::string& initial);
    // wwan0 deleted and made anew, down and with another index, as a USB
    // modem re-enumerating leaves it; the DHCP server, if any, serves the new
    // peer end.
    void recreateWan();
    // Another process sets wwan0 down just as the program's next udhcpc
    // starts, which then runs on a link that is down.
    void setDownAtNextLease();
    std::vector<nlohmann::json> rawIpWrites() const;
    // The leases udhcpd has handed out ("MAC IP" lines of dumpleases).
    std::string leases();
    std::string wanAddress();

private:
    void addWan();

    std::optional<testsupport::PeerProcess> m_dhcp;
    std::vector<std::string> m_dns;
    std::string m_routes;
    std::optional<testsupport::PeerProcess> m_rawIp;
};

// A server on a network of the namespace "peer" that only a route of the
// lease leads to: Network::startDhcp(dns, kRoutedNetLease) hands it out.
inline constexpr const char* kRoutedNetLease = "10.66.0.0/24 10.64.0.1";
inline constexpr const char* kRoutedNetRoute = "10.66.0.0/24 via 10.64.0.1 dev wwan0";

// A TCP listener on 10.66.0.1:8000 in the namespace "peer" (after Network).
class RoutedServer {
public:
    RoutedServer();
    // Connects from the test's namespace; the source address the server
    // saw, or what went wrong.
    std::string connectFromHere();

private:
    std::optional<testsupport::PeerProcess> m_listener;
};

// The panel's screen as 64 rows of '#' and '.', compared with the golden
// picture tests/connect/golden/<name>.txt (written instead when
// TARVEX_UPDATE_GOLDEN is set); its PNG is kept in the build folder under
// connect-screens/. Empty when they match, else the differing rows.
std::string compareScreen(const std::string& name);

// A second process holding the lock of /opt/tarvex/params.json from
// construction until release() or destruction.
class SettingsLockHolder {
public:
    SettingsLockHolder();
    ~SettingsLockHolder() { release(); }
    void release();

private:
    std::optional<testsupport::PeerProcess> m_holder;
};

// The SIM module's selected-slot register (0x21): 1 or 2 once the panel
// chose a slot, 0 while it has none; -1 before any write.
int selectedRegister();

// True once the process is the program (its shell has made the exec).
bool isTheProgram(pid_t pid);
// True once the process runs the program's own code: its first act holds
// SIGTERM and SIGINT back until the stop handler is in place, which then
// catches them. Before that a stop signal ends it by its default action.
bool runsItsOwnCode(pid_t pid);

// Writes /opt/tarvex/params.json with these SIM settings.
void writeSettings(int selectedSim, long long timeout, int rcChannelOverride = 0);

// The real tarvex-connect; its output is read all along by a thread of its
// own, so a test that waits on something else never lets the pipe fill up
// (a program blocked on its log would look frozen).
class Program {
public:
    // `environment`: "NAME=value ..." for the program alone.
    explicit Program(const std::string& device, const std::vector<std::string>& extra = {},
                     const std::string& environment = {});
    ~Program();
    // Waits for a line, after the last one found, that contains `fragment`;
    // true when one came.
    bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout = 20s);
    // Number of lines so far that contain `fragment`.
    int count(const std::string& fragment) const;
    std::vector<std::string> lines() const;
    void signal(int number);
    // Exit code once the program ended and its output was read; -1 on time-out.
    int wait(std::chrono::milliseconds timeout = 5s);
    // When wait() saw the process end (before its output was drained).
    std::chrono::steady_clock::time_point endedAt() const { return m_endedAt; }
    pid_t pid() const { return m_peer->pid(); }

private:
    void readOutput();

    std::optional<testsupport::PeerProcess> m_peer;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    size_t m_cursor = 0;  // lines before it were looked at by waitFor
    bool m_ended = false;
    std::chrono::steady_clock::time_point m_endedAt;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

}  // namespace connectlab
