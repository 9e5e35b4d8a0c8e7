// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// tarvex-connect and the WAN link: the raw-IP switch, registration and
// connection polls, the autoconnect stop-and-start attempts that bring the
// packet service up, one DHCP lease per connection from busybox udhcpd, and
// the reachability probe (which fails: the lease has no router, so the
// resolvers are never reached; the kernel only asks on the veth, in vain,
// who has their address).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "connect_lab.h"
#include "i2c_double_state.h"
#include "wait_until.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

// Pids of the running processes (zombies aside) of this test's network
// namespace whose command line starts with `program`'s path or name.
std::vector<pid_t> processesOf(const std::string& program)
{
    std::vector<pid_t> pids;
    std::error_code error;
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::filesystem::read_symlink(entry.path() / "ns/net", error) != ours)
            continue;
        const std::string stat = testsupport::readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            continue;
        const std::string cmdline = testsupport::readFile(entry.path() / "cmdline");
        const std::string first = cmdline.substr(0, cmdline.find('\0'));
        if (first == program || std::filesystem::path(first).filename() == program)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The autoconnect statuses the program sent (SetAutoconnectSettings TLV 1:
// "00" stop, "01" start) after each packet service query, one list per query
// in the order of the modem's request log; requests before the first query
// are left out.
std::vector<std::vector<std::string>> autoconnectSetsPerStatusQuery(const FakeQmiModem& modem)
{
    std::vector<std::vector<std::string>> perQuery;
    for (const nlohmann::json& request : modem.requests()) {
        const std::string name =
            request.at("service").get<std::string>() + "." + request.at("message").get<std::string>();
        if (name == "WDS.GetPacketServiceStatus")
            perQuery.emplace_back();
        else if (name == "WDS.SetAutoconnectSettings" && !perQuery.empty())
            perQuery.back().push_back(request.at("tlvs").value("1", std::string()));
    }
    return perQuery;
}

class ConnectLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::useI2cBuses(kPanelBuses);
        writeSettings(0, 0);
    }

    // A DHCP server handing out leases with two resolvers.
    static void serveLeases(Network& net) { net.startDhcp({"10.64.0.53", "10.64.0.54"}); }

    // The program takes a lease from serveLeases' server within `timeout` and
    // finds both resolvers; wwan0 holds the address.
    static void expectLease(Program& program, Network& net, std::chrono::seconds timeout)
    {
        ASSERT_TRUE(program.waitFor("acquired dhcp successful", timeout));
        ASSERT_TRUE(program.waitFor("DNS nameserver found: '10.64.0.53'", 2s));
        ASSERT_TRUE(program.waitFor("DNS nameserver found: '10.64.0.54'", 2s));
        EXPECT_NE(net.wanAddress().find("inet 10.64.0."), std::string::npos);
        EXPECT_NE(net.leases().find("10.64.0."), std::string::npos);
    }
};

// Lines of a sanitizer report or of an exception that escaped.
int crashLines(const Program& program)
{
    return program.count("AddressSanitizer") + program.count("LeakSanitizer") + program.count("runtime error") +
           program.count("terminate called") + program.count("exception");
}

}  // namespace

TEST_F(ConnectLink, RawIpSwitchIsMadeOnceWithTheLinkDown)
{
    FakeQmiModem modem(kConnected);
    Network net;
    net.mountRawIp("N");
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("Power SIM is disabled"));
    // A later pass finds the switch on and leaves the link alone.
    ASSERT_TRUE(program.waitFor("Connection status", 30s));
    const auto writes = net.rawIpWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("value"), "Y");
    EXPECT_EQ(writes[0].at("link_up"), false);
    EXPECT_EQ(writes[0].at("accepted"), true);
    EXPECT_EQ(testsupport::readFile("/sys/class/net/wwan0/qmi/raw_ip"), "Y\n");
    EXPECT_NE(output("ip -o link show dev wwan0").find(",UP"), std::string::npos);
    program.signal(SIGTERM);
    // udhcpc may be running (no server here): the stop ends it.
    EXPECT_EQ(program.wait(2s), 0);
}

TEST_F(ConnectLink, ConnectedModemGetsOneLeaseAndTheProbeFindsNoRoute)
{
    FakeQmiModem modem(kConnected);
    Network net;
    serveLeases(net);
    Program program(modem.devicePath());
    ASSERT_NO_FATAL_FAILURE(expectLease(program, net, 30s));
    EXPECT_EQ(program.count("command: udhcpc -i 'wwan0' -T 1 -A 3 -n -q -f"), 1);
    // Connected: "LTE" with bars and the strength in dBm.
    EXPECT_EQ(compareScreen("connected"), "");

    // The next poll finds the connection again: only the probe repeats.
    ASSERT_TRUE(program.waitFor("TCP connect", 20s));
    ASSERT_TRUE(program.waitFor("Connection status: 'CONNECTED'", 40s));
    ASSERT_TRUE(program.waitFor("TCP connect", 20s));
    program.signal(SIGTERM);
    // A probe in progress is given up on the stop.
    EXPECT_EQ(program.wait(2s), 0);
    EXPECT_EQ(program.count("command: udhcpc"), 1);
    EXPECT_EQ(program.count("TCP successful"), 0);
    EXPECT_EQ(program.count("acquired dhcp failed"), 0);
}

TEST_F(ConnectLink, RegisteredButNotConnectedMakesThreeAttemptsPerPoll)
{
    nlohmann::json scenario = kConnected;
    scenario["connection"] = 1;
    scenario["autoconnect"] = {{"status", 1}, {"roaming", 0}};
    FakeQmiModem modem(scenario);
    Network net;
    Program program(modem.devicePath());
    // One poll: three status queries, each followed by an autoconnect stop
    // and a start. The modem keeps what it is sent, so each start finds the
    // setting stopped and each stop finds it started. (Without a connect
    // delay in the scenario the modem never connects.)
    for (int i = 0; i < 120 && modem.requests("WDS.GetPacketServiceStatus").size() < 3; ++i)
        std::this_thread::sleep_for(250ms);
    // The third attempt's stop and start follow at once (the next poll is
    // more than 5 s away).
    for (int i = 0; i < 8 && modem.requests("WDS.SetAutoconnectSettings").size() < 6; ++i)
        std::this_thread::sleep_for(250ms);
    std::this_thread::sleep_for(1500ms);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(3s), 0);
    EXPECT_EQ(modem.requests("WDS.GetPacketServiceStatus").size(), 3u);
    const auto attempts = autoconnectSetsPerStatusQuery(modem);
    ASSERT_EQ(attempts.size(), 3u);
    const std::vector<std::string> stopThenStart{"00", "01"};
    EXPECT_EQ(attempts[0], stopThenStart);
    EXPECT_EQ(attempts[1], stopThenStart);
    // The recovery check after the poll may have stopped autoconnect again.
    ASSERT_GE(attempts[2].size(), 2u);
    EXPECT_EQ(std::vector<std::string>(attempts[2].begin(), attempts[2].begin() + 2), stopThenStart);
    EXPECT_LE(attempts[2].size(), 3u);
    if (attempts[2].size() == 3) {
        EXPECT_EQ(attempts[2][2], "00");
    }
    EXPECT_EQ(program.count("command: udhcpc"), 0);
}

// A modem that dials by itself some time after autoconnect is switched on:
// the program's stop-and-start attempts bring the packet service up, and the
// next query finds it connected and takes a lease.
TEST_F(ConnectLink, AutoconnectStartedByTheProgramBringsTheLinkUpAndOneLease)
{
    nlohmann::json scenario = kConnected;
    scenario["connection"] = 1;
    scenario["autoconnect"] = {{"status", 1}, {"roaming", 0}};
    scenario["connectAfterAutoconnect"] = 2;
    FakeQmiModem modem(scenario);
    Network net;
    serveLeases(net);
    Program program(modem.devicePath());
    // Attempts come about a second apart, so each stop calls off the
    // dialling of the start before it; the last start of a poll is left to
    // connect.
    ASSERT_NO_FATAL_FAILURE(expectLease(program, net, 60s));
    // Disconnected until the program started autoconnect.
    const auto attempts = autoconnectSetsPerStatusQuery(modem);
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts[0], (std::vector<std::string>{"00", "01"}));

    // Connected, the next poll neither toggles autoconnect nor takes a
    // second lease.
    const size_t sets = modem.requests("WDS.SetAutoconnectSettings").size();
    ASSERT_TRUE(program.waitFor("Connection status: 'CONNECTED'", 40s));
    ASSERT_TRUE(program.waitFor("TCP connect", 20s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(3s), 0);
    EXPECT_EQ(modem.requests("WDS.SetAutoconnectSettings").size(), sets);
    EXPECT_EQ(program.count("command: udhcpc"), 1);
    EXPECT_EQ(program.count("acquired dhcp failed"), 0);
}

// udhcpc waits about 3 s for a server that never answers; a stop meanwhile
// ends it (and the shell it runs under) instead of waiting for it.
TEST_F(ConnectLink, StopWhileUdhcpcWaitsForAServerEndsWithin2s)
{
    FakeQmiModem modem(kConnected);
    Network net;
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("command: udhcpc -i 'wwan0'", 30s));
    ASSERT_TRUE(testsupport::waitUntil([] { return !processesOf("/usr/sbin/udhcpc").empty(); }, 2s));
    const auto stop = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
    EXPECT_TRUE(processesOf("/usr/sbin/udhcpc").empty());
    // Cut short, the run is no lease.
    EXPECT_EQ(program.count("acquired dhcp successful"), 0);
    ASSERT_FALSE(program.lines().empty());
    EXPECT_NE(program.lines().back().find("Modem power pin not assigned"), std::string::npos)
        << program.lines().back();
}

// A hand-edited settings file with values of the wrong JSON type: each reads
// as its default with an error line naming it. With the SIM settings at
// their defaults the panel chooses slot 1 itself at once (a slot forced to 2
// would wait out a 6 s countdown first); the uplink takes its lease and a
// stop ends the program as usual.
TEST_F(ConnectLink, SettingsOfTheWrongTypeReadAsTheirDefaultsAndTheLinkComesUp)
{
    using nlohmann::json;
    struct Case {
        const char* name;
        json settings;
        std::vector<std::string> errorLines;
        bool untilTheLease;  // else until the panel chose its slot
    };
    const Case cases[] = {
        {"values",
         {{"loggerSettings", {{"logLevel", "debug"}, {"maxSizeKB", {{"kb", 512}}}, {"maxFiles", json::array({3})}}},
          {"externalModuleSettings",
           {{"selected_sim", "2"},
            {"timeout", json::array({6})},
            {"rc_channel_override", {{"channel", 3}}},
            {"rc_channel_threshold", nullptr}}}},
         {"Setting 'logLevel' is a string, not a number: using its default",
          "Setting 'maxSizeKB' is an object, not a number: using its default",
          "Setting 'maxFiles' is an array, not a number: using its default",
          "Setting 'selected_sim' is a string, not a number: using its default",
          "Setting 'timeout' is an array, not a number: using its default",
          "Setting 'rc_channel_override' is an object, not a number: using its default",
          "Setting 'rc_channel_threshold' is null, not a number: using its default"},
         true},
        {"sections",
         {{"loggerSettings", "debug"}, {"externalModuleSettings", json::array({2, 6})}},
         {"Setting 'loggerSettings' is a string, not an object: using its default",
          "Setting 'externalModuleSettings' is an array, not an object: using its default"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system("rm -f /tmp/i2c-double/*");
        testsupport::writeFile("/opt/tarvex/params.json", c.settings.dump());
        const std::string stored = testsupport::readFile("/opt/tarvex/params.json");
        FakeQmiModem modem(kConnected);
        Network net;
        serveLeases(net);
        Program program(modem.devicePath());
        ASSERT_TRUE(program.waitFor("Power SIM is disabled"));
        ASSERT_TRUE(testsupport::waitUntil([] { return selectedRegister() == 0x01; }, 15s));
        if (c.untilTheLease) {
            ASSERT_NO_FATAL_FAILURE(expectLease(program, net, 30s));
        }
        const auto stop = std::chrono::steady_clock::now();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(2s), 0);
        EXPECT_LT(program.endedAt() - stop, 2s);
        for (const auto& line : c.errorLines)
            EXPECT_GE(program.count(line), 1) << line;
        EXPECT_EQ(crashLines(program), 0);
        ASSERT_FALSE(program.lines().empty());
        EXPECT_NE(program.lines().back().find("Modem power pin not assigned"), std::string::npos)
            << program.lines().back();
        EXPECT_EQ(testsupport::readFile("/opt/tarvex/params.json"), stored) << "the file keeps the values";
    }
}
