// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// sandbox: --preload @BIN@/tests/peers/libgpio-double.so --preload @BIN@/tests/peers/libpower-key-board.so
// The stop drill: tarvex-connect is stopped 200 times at random moments of
// its start-up and of its uplink loop, and every stop must end the program
// within 2 s. Four lanes run side by side, each with its own WAN link and
// simulated modem: a connected modem whose lease is served (DHCP, then the
// reachability probes, which find no route), a connected modem whose DHCP
// server never answers (udhcpc waiting), and two start-up lanes whose modem
// is silent, slow or answering. Across all lanes a second process takes and
// releases the settings file's lock at random, and half the runs have the
// modem's power-key line (so a run's power-on may wait for the previous
// run's power-off press).
//
// A CPU-bound process per core loads the machine. To keep the other tests of
// a CI run from being starved, the hogs and every program under test share
// one small set of two CPUs, so every core the program can use is busy.
//
// A stop that takes longer is reported with where the program was: each
// thread's state and stack (gdb) and its last log lines.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "connect_lab.h"
#include "wait_until.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

constexpr int kStops = 200;
// Lanes from this one on stop the program during its start-up.
constexpr int kFirstStartupLane = 2;
// The sanitizer build's leak check runs when the program exits, after its
// stop is done; on two CPUs shared with the hogs and three other programs it
// alone takes seconds. The drill times the program's stop, so its programs
// run without it (the other tests of the program keep it).
constexpr const char* kNoExitLeakCheck = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"";
constexpr auto kStopLimit = 2s;

// The start-up lanes' modems: answering, silent, or slow on every query the
// loop makes.
nlohmann::json startupModem(int kind)
{
    nlohmann::json scenario = kConnected;
    if (kind == 1)
        scenario["silent"] = {"*"};
    if (kind == 2)
        scenario["delay_ms"] = {{"DMS.GetIds", 700},          {"UIM.GetCardStatus", 1500},
                                {"NAS.GetServingSystem", 1500}, {"WDS.GetPacketServiceStatus", 1500},
                                {"UIM.PowerOffSim", 800},     {"UIM.PowerOnSim", 800}};
    return scenario;
}
const char* const kModemKinds[] = {"modem answering", "modem silent", "modem slow"};

struct Stop {
    int lane;
    std::string scene;
    std::string moment;
    long ms;  // from the signal to the program's end
};

// Milliseconds from `stop` to the time stamp of the program's last logger
// line (its stop work done, before the process's exit); -1 without one.
long lastLineAfter(const std::vector<std::string>& lines, std::chrono::system_clock::time_point stop)
{
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::tm at{};
        int ms = 0;
        if (line->size() < 25 || std::sscanf(line->c_str(), "[%d-%d-%d %d:%d:%d.%d]", &at.tm_year, &at.tm_mon,
                                             &at.tm_mday, &at.tm_hour, &at.tm_min, &at.tm_sec, &ms) != 7)
            continue;
        at.tm_year -= 1900;
        at.tm_mon -= 1;
        at.tm_isdst = -1;
        const auto logged = std::chrono::system_clock::from_time_t(std::mktime(&at)) + std::chrono::milliseconds(ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(logged - stop).count();
    }
    return -1;
}

// One CPU-bound process, pinned to `cpus`; killed with its handle.
std::unique_ptr<testsupport::ChildProcess> startHog(const cpu_set_t& cpus)
{
    return std::make_unique<testsupport::ChildProcess>([cpus] {
        sched_setaffinity(0, sizeof cpus, &cpus);
        volatile unsigned long n = 0;
        for (;;)
            n = n + 1;
        return 0;
    });
}

// The wall-clock time of day with milliseconds, as the program's log shows it.
std::string timeOfDay(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    return text + std::string(".") + std::to_string(1000 + ms).substr(1);
}

// Where the program is: each thread's name, state and kernel wait, whether a
// tracer holds it (the sanitizer's exit-time leak check stops the world
// that way), each thread's stack (gdb) and the last log lines.
std::string whereItIs(Program& program)
{
    const std::string proc = "/proc/" + std::to_string(program.pid());
    std::string text = output("cd " + proc + "/task 2>/dev/null && for t in *; do echo \"thread $t $(cat $t/comm) "
                              "state $(cut -d' ' -f3 $t/stat) wchan $(cat $t/wchan)\"; done; grep TracerPid " +
                              proc + "/status");
    if (text.find(" state Z ") == std::string::npos)
        text += output("timeout 20 gdb -p " + std::to_string(program.pid()) +
                       " -batch -ex 'thread apply all bt 14' 2>&1 | grep -E '^(Thread|#)|ptrace|denied' | head -80");
    text += output("grep -E 'State|Threads' " + proc + "/status");
    const auto lines = program.lines();
    text += "last log lines:\n";
    for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
        text += "  " + lines[i] + "\n";
    return text;
}

class StopDrill : public PanelBench {
protected:
    void SetUp() override
    {
        PanelBench::SetUp();
        writeSettings(0, 0);
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof allowed, &allowed);
        CPU_ZERO(&m_cpus);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &m_cpus);
                ++taken;
            }
        for (int i = 0; i < CPU_COUNT(&m_cpus); ++i)
            m_hogs.push_back(startHog(m_cpus));
    }

    // One run: start the program, wait for the lane's moment, stop it, time
    // the stop. False once the drill has its stops.
    bool run(int lane, const std::string& device, std::mt19937& random)
    {
        if (m_claimed.fetch_add(1) >= kStops)
            return false;
        const bool powerKey = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        const bool locked = m_locked;
        std::string scene = m_scenes[lane];
        if (lane >= kFirstStartupLane) {
            const int kind = std::uniform_int_distribution<int>(0, 2)(random);
            m_modems[lane]->setScenario(startupModem(kind));
            scene = std::string("start-up, ") + kModemKinds[kind];
        }
        scene += powerKey ? ", power-key line" : "";
        scene += locked ? ", settings locked at start" : "";

        Program program(device, {"-i", "wwan" + std::to_string(lane)},
                        std::string(kNoExitLeakCheck) + (powerKey ? " TARVEX_TEST_POWER_KEY=1" : ""));
        sched_setaffinity(program.pid(), sizeof m_cpus, &m_cpus);
        std::string moment;
        const auto started = std::chrono::steady_clock::now();
        const auto after = [&](int maxMs) {
            const int ms = std::uniform_int_distribution<int>(0, maxMs)(random);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return std::to_string(ms) + " ms";
        };
        // The loop lanes stop at any moment of the first 7 s, or once udhcpc
        // was started (the lease and the probes, or udhcpc's wait).
        const bool leaseServed = lane == 0;
        if (lane < kFirstStartupLane && std::uniform_int_distribution<int>(0, 9)(random) >= 3) {
            if (program.waitFor("command: udhcpc", 60s))
                moment = after(leaseServed ? 8000 : 4000) + " after udhcpc started";
            else
                moment = "udhcpc not started within 60 s";
        } else {
            moment = after(lane < kFirstStartupLane ? 7000 : 2500) + " after start";
        }
        moment += " (" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()) +
                  " ms)";

        // Before its own code runs, the program ends by the signal's default
        // action; after, by its handler.
        const bool ownCode = runsItsOwnCode(program.pid());
        const auto stopWall = std::chrono::system_clock::now();
        const auto stop = std::chrono::steady_clock::now();
        program.signal(SIGTERM);
        // The moment the process has ended (a zombie or gone), apart from
        // when this test gets round to reaping it.
        const std::string stat = "/proc/" + std::to_string(program.pid()) + "/stat";
        const auto ended = [&] {
            const std::string text = testsupport::readFile(stat);
            const auto close = text.rfind(')');
            return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
        };
        const long endedMs = testsupport::waitUntil(ended, kStopLimit, 5ms)
                                 ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - stop)
                                                         .count())
                                 : -1;
        std::string where;
        if (endedMs < 0)
            where = "stop sent at " + timeOfDay(stopWall) + ", last log line " +
                    std::to_string(lastLineAfter(program.lines(), stopWall)) + " ms after it\n" + whereItIs(program);
        const int code = program.wait(30s);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stops.push_back({lane, scene, moment, endedMs < 0 ? 2001L : endedMs});
        EXPECT_TRUE(endedMs >= 0 && (code == 0 || (code == 128 + SIGTERM && !ownCode)))
            << "lane " << lane << ", " << scene << ", stop " << moment << ": exit " << code << ", "
            << (endedMs < 0 ? std::string("still running 2 s after the stop") : std::to_string(endedMs) + " ms")
            << "\n"
            << where;
        return true;
    }

    // A second process takes and releases the settings lock at random.
    void toggleSettingsLock(std::atomic<bool>& done)
    {
        std::mt19937 random(m_seed + 99);
        std::uniform_int_distribution<int> span(500, 3000);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(span(random)));
            if (done)
                break;
            // Thrown on this thread, a holder that never took the lock would
            // end the whole run without its summary.
            std::optional<SettingsLockHolder> holder;
            try {
                holder.emplace();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "settings lock holder: " << e.what();
                return;
            }
            m_locked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(span(random)));
            m_locked = false;
        }
    }

    cpu_set_t m_cpus;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> m_hogs;
    unsigned m_seed = std::random_device{}();
    std::atomic<int> m_claimed{0};
    std::atomic<bool> m_locked{false};
    std::vector<std::string> m_scenes{"uplink loop, connected, lease served, probes",
                                      "uplink loop, connected, udhcpc waiting", "", ""};
    std::vector<std::unique_ptr<FakeQmiModem>> m_modems;
    std::mutex m_mutex;
    std::vector<Stop> m_stops;
};

// A WAN link wwan<lane> facing its own namespace peer<lane> (lane 0 is the
// lab's own wwan0).
void addLane(int lane)
{
    const std::string n = std::to_string(lane);
    std::system(("ip netns del peer" + n + " 2>/dev/null").c_str());
    sh("ip netns add peer" + n + " && ip -n peer" + n + " link set lo up");
    sh("ip link add wwan" + n + " type veth peer name wpeer" + n + " netns peer" + n);
    sh("ip -n peer" + n + " addr add 10.64." + n + ".1/24 dev wpeer" + n + " && ip -n peer" + n + " link set wpeer" +
       n + " up");
    sh("ip link set wwan" + n + " up");
}

void removeLane(int lane)
{
    const std::string n = std::to_string(lane);
    std::system(("ip link del wwan" + n + " 2>/dev/null; ip netns del peer" + n + " 2>/dev/null").c_str());
}

}  // namespace

TEST_F(StopDrill, EveryStopAtARandomMomentEndsWithin2s)
{
    std::printf("drill seed %u\n", m_seed);
    Network net;
    net.startDhcp({"10.64.0.53"});
    for (int lane = 1; lane < 4; ++lane)
        addLane(lane);
    for (int lane = 0; lane < 4; ++lane)
        m_modems.push_back(std::make_unique<FakeQmiModem>(lane < kFirstStartupLane ? kConnected : startupModem(0)));

    std::atomic<bool> done{false};
    std::thread locker([&] { toggleSettingsLock(done); });
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane)
        lanes.emplace_back([this, lane] {
            std::mt19937 random(m_seed + lane);
            while (run(lane, m_modems[lane]->devicePath(), random)) {
            }
        });
    for (auto& lane : lanes)
        lane.join();
    done = true;
    locker.join();
    m_modems.clear();
    for (int lane = 1; lane < 4; ++lane)
        removeLane(lane);

    ASSERT_EQ(m_stops.size(), static_cast<size_t>(kStops));
    std::vector<Stop> sorted = m_stops;
    std::sort(sorted.begin(), sorted.end(), [](const Stop& a, const Stop& b) { return a.ms < b.ms; });
    const Stop& longest = sorted.back();
    std::ostringstream summary;
    summary << "stops: " << sorted.size() << ", median " << sorted[sorted.size() / 2].ms << " ms, longest "
            << longest.ms << " ms (lane " << longest.lane << ", " << longest.scene << ", stop " << longest.moment
            << ")\n";
    for (size_t i = sorted.size() > 5 ? sorted.size() - 5 : 0; i + 1 < sorted.size(); ++i)
        summary << "  next: " << sorted[i].ms << " ms (lane " << sorted[i].lane << ", " << sorted[i].scene
                << ", stop " << sorted[i].moment << ")\n";
    for (int lane = 0; lane < 4; ++lane)
        summary << "  lane " << lane << ": "
                << std::count_if(m_stops.begin(), m_stops.end(), [lane](const Stop& s) { return s.lane == lane; })
                << " stops\n";
    std::printf("%s", summary.str().c_str());
    RecordProperty("summary", summary.str());
}
