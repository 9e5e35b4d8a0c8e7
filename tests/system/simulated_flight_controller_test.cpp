// The simulation's live flight controller (serial_peer.js with "fly") on its
// pseudo-terminal, seen from the board's end of the link: the sticks arrive
// as RC_CHANNELS_OVERRIDE built by the flight link's own code from a
// viewer's joystick bytes; commands and the telemetry are framed and read
// here by hand (MAVLink 2, X.25 checksums), independently of the peer's
// node-mavlink.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "background_command.h"
#include "flight_link_lab.h"
#include "mavlink/mavlink_crc.h"
#include "raw_rc_channels.h"

using namespace lab;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kDegree = M_PI / 180;
const std::string kLink = "/tmp/fc-mavlink";

enum Msg : std::uint32_t {
    kHeartbeat = 0, kSysStatus = 1, kGpsRawInt = 24, kAttitude = 30, kGlobalPosition = 33, kVfrHud = 74,
    kCommandLong = 76, kCommandAck = 77
};
const std::map<std::uint32_t, std::uint8_t> kCrcExtra = {{kHeartbeat, 50}, {kSysStatus, 124}, {kGpsRawInt, 24},
                                                         {kAttitude, 39}, {kGlobalPosition, 104}, {kVfrHud, 20},
                                                         {kCommandLong, 152}, {kCommandAck, 143}};

// A frame's checksum: its bytes after the start marker, then the message's
// extra byte.
std::uint16_t frameCrc(const std::uint8_t* data, std::size_t size, std::uint8_t extra)
{
    std::uint16_t crc = crc_calculate(data, static_cast<std::uint16_t>(size));
    crc_accumulate(extra, &crc);
    return crc;
}

// One received frame: its arrival, id and payload (zero-extended, as
// MAVLink 2 trims trailing zeros).
struct Frame {
    Clock::time_point at;
    std::uint32_t msgid;
    std::vector<std::uint8_t> payload;

    template <typename T>
    T get(std::size_t offset) const
    {
        T value;
        std::memcpy(&value, payload.data() + offset, sizeof value);
        return value;
    }
    float f(std::size_t offset) const { return get<float>(offset); }
};

// The board's end of the terminal.
class Link {
public:
    Link() : m_fd(::open(kLink.c_str(), O_RDWR | O_NOCTTY))
    {
        termios tio{};
        if (m_fd >= 0 && ::tcgetattr(m_fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~Link() { ::close(m_fd); }
    bool open() const { return m_fd >= 0; }

    void write(const std::vector<std::uint8_t>& bytes) const
    {
        ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads for `duration`, calling `every100ms` at the start and every
    // 100 ms (a viewer's joystick pace); the frames with good checksums.
    std::vector<Frame> read(std::chrono::milliseconds duration, const std::function<void()>& every100ms = {})
    {
        std::vector<Frame> frames;
        const auto end = Clock::now() + duration;
        auto next = Clock::now();
        while (Clock::now() < end) {
            if (every100ms && Clock::now() >= next) {
                every100ms();
                next += std::chrono::milliseconds(100);
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                std::uint8_t chunk[512];
                const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
                if (n > 0)
                    m_buffer.insert(m_buffer.end(), chunk, chunk + n);
            }
            parse(frames);
        }
        return frames;
    }

private:
    void parse(std::vector<Frame>& frames)
    {
        for (;;) {
            std::size_t start = 0;
            while (start < m_buffer.size() && m_buffer[start] != 0xfd)
                ++start;
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(start));
            if (m_buffer.size() < 12 || m_buffer.size() < 12u + m_buffer[1])
                return;
            const std::size_t length = m_buffer[1];
            const std::uint32_t msgid = m_buffer[7] | (m_buffer[8] << 8) | (m_buffer[9] << 16);
            const auto extra = kCrcExtra.find(msgid);
            if (extra != kCrcExtra.end()) {
                const std::uint16_t crc = frameCrc(m_buffer.data() + 1, 9 + length, extra->second);
                if (crc == (m_buffer[10 + length] | (m_buffer[11 + length] << 8))) {
                    Frame frame{Clock::now(), msgid, std::vector<std::uint8_t>(64, 0)};
                    std::copy_n(m_buffer.begin() + 10, length, frame.payload.begin());
                    frames.push_back(frame);
                }
            }
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(12 + length));
        }
    }

    int m_fd;
    std::vector<std::uint8_t> m_buffer;
};

// RC_CHANNELS_OVERRIDE as the flight link builds it from a viewer's ten
// channels (roll, pitch, throttle, yaw, ...).
std::vector<std::uint8_t> sticks(std::uint16_t roll, std::uint16_t pitch, std::uint16_t throttle, std::uint16_t yaw)
{
    static RawRcOverrideBuilder builder;
    std::uint16_t channels[10] = {roll, pitch, throttle, yaw, 1500, 1500, 1500, 1500, 1500, 1500};
    unsigned char raw[RawRcChannels::kSize];
    std::memcpy(raw, channels, sizeof raw);
    mavlink_message_t msg;
    builder.build(raw, sizeof raw, msg);
    std::vector<std::uint8_t> bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &msg));
    return bytes;
}

// COMMAND_LONG from a ground station (255/190) to the autopilot.
std::vector<std::uint8_t> commandLong(std::uint16_t command, float param1, float param2 = 0)
{
    std::vector<std::uint8_t> payload(33, 0);
    std::memcpy(&payload[0], &param1, 4);
    std::memcpy(&payload[4], &param2, 4);
    std::memcpy(&payload[28], &command, 2);
    payload[30] = 1;
    payload[31] = 1;
    while (payload.size() > 1 && payload.back() == 0)
        payload.pop_back();
    std::vector<std::uint8_t> frame = {0xfd, static_cast<std::uint8_t>(payload.size()), 0, 0, 0, 255, 190,
                                       kCommandLong, 0, 0};
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint16_t crc = frameCrc(frame.data() + 1, frame.size() - 1, kCrcExtra.at(kCommandLong));
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::vector<Frame> only(const std::vector<Frame>& frames, std::uint32_t msgid)
{
    std::vector<Frame> chosen;
    for (const auto& frame : frames)
        if (frame.msgid == msgid)
            chosen.push_back(frame);
    return chosen;
}

class SimulatedFlightController : public ::testing::Test {
protected:
    void start(const Json& settings = Json::object())
    {
        m_peer = Peer::serial("fc", kLink, "mavlink", {{"fly", settings}});
        m_link = std::make_unique<Link>();
        ASSERT_TRUE(m_link->open());
        // Node takes a while to start on a loaded machine.
        for (int i = 0; i < 100 && only(m_link->read(std::chrono::milliseconds(100)), kAttitude).empty(); ++i) {
        }
    }

    std::unique_ptr<Peer> m_peer;
    std::unique_ptr<Link> m_link;
};

}  // namespace

// Before: no GPS_RAW_INT or VFR_HUD at all, SYS_STATUS with no sensors, roll
// fixed at 20.1 degrees on a turn that needs 3.4, vz 0 while climbing.
TEST_F(SimulatedFlightController, SendsItsTelemetryAtTheUsualRatesAndItAgreesWithItself)
{
    start();
    const auto frames = m_link->read(std::chrono::milliseconds(3000));

    // Three seconds: 10 Hz, 5 Hz and 1 Hz, give or take a message at the edges.
    const std::vector<std::pair<std::uint32_t, int>> rates = {
        {kAttitude, 30}, {kGlobalPosition, 15}, {kGpsRawInt, 15}, {kVfrHud, 15}, {kHeartbeat, 3}, {kSysStatus, 3}};
    for (const auto& [msgid, expected] : rates) {
        const int count = static_cast<int>(only(frames, msgid).size());
        EXPECT_GE(count, expected - 3) << "message " << msgid;
        EXPECT_LE(count, expected + 3) << "message " << msgid;
    }

    for (const auto& gps : only(frames, kGpsRawInt)) {
        EXPECT_EQ(gps.get<std::uint8_t>(28), 3) << "a 3D fix";
        EXPECT_GE(gps.get<std::uint8_t>(29), 6) << "satellites";
        EXPECT_LT(gps.get<std::uint16_t>(20), 200) << "HDOP x100";
    }
    // Gyro, accelerometer, compass, barometer, GPS and battery: present,
    // enabled and healthy.
    const std::uint32_t sensors = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x2000000;
    for (const auto& status : only(frames, kSysStatus)) {
        for (std::size_t offset : {0u, 4u, 8u})
            EXPECT_EQ(status.get<std::uint32_t>(offset) & sensors, sensors) << "word at " << offset;
        EXPECT_GT(status.get<std::uint16_t>(14), 13000) << "millivolts";
    }

    // A coordinated turn: tan(roll) = speed x turn rate / g, about 3.4
    // degrees on the circuit.
    const auto huds = only(frames, kVfrHud);
    ASSERT_FALSE(huds.empty());
    const double speed = huds.back().f(4);
    for (const auto& attitude : only(frames, kAttitude)) {
        const double needed = std::atan(speed * attitude.f(24) / 9.81);
        EXPECT_NEAR(attitude.f(4), needed, 0.5 * kDegree);
        EXPECT_NEAR(attitude.f(4), 3.4 * kDegree, 1.0 * kDegree);
    }

    // vz (down, cm/s) is the climb of VFR_HUD and the altitude's own rate.
    const auto positions = only(frames, kGlobalPosition);
    ASSERT_GE(positions.size(), 10u);
    double vzSum = 0;
    for (const auto& position : positions)
        vzSum += position.get<std::int16_t>(24);
    const double seconds =
        (positions.back().get<std::uint32_t>(0) - positions.front().get<std::uint32_t>(0)) / 1000.0;
    const double altitudeRate =
        (positions.back().get<std::int32_t>(16) - positions.front().get<std::int32_t>(16)) / 1000.0 / seconds;
    EXPECT_GT(std::abs(altitudeRate), 0.1) << "the circuit climbs or descends";
    EXPECT_NEAR(-vzSum / positions.size() / 100.0, altitudeRate, 0.1);
    EXPECT_NEAR(huds.back().f(12), -positions.back().get<std::int16_t>(24) / 100.0, 0.2);
}

// Before: the sticks reached it and changed nothing (roll 20.1 degrees,
// pitch, yaw rate and climb as scripted).
TEST_F(SimulatedFlightController, SticksMoveItAndReleasedSticksGiveItBackToTheCircuit)
{
    struct Case {
        const char* what;
        std::uint16_t roll, pitch, throttle, yaw;
        std::uint32_t msgid;
        std::size_t offset;      // a float of that message
        double held, released;   // beyond this while held, back within it once released
        int sign;                // +1: held above `held`, released below; -1 the other way
    };
    const std::vector<Case> cases = {
        {"roll right", 2000, 1500, 1500, 1500, kAttitude, 4, 25 * kDegree, 20 * kDegree, +1},
        {"roll left", 1000, 1500, 1500, 1500, kAttitude, 4, -25 * kDegree, -20 * kDegree, -1},
        {"pitch forward", 1500, 1000, 1500, 1500, kAttitude, 8, -10 * kDegree, -8 * kDegree, -1},
        {"yaw right", 1500, 1500, 1500, 2000, kAttitude, 24, 0.5, 0.35, +1},
        {"throttle up", 1500, 1500, 2000, 1500, kVfrHud, 12, 1.5, 1.2, +1},
    };
    start();
    for (const auto& c : cases) {
        const auto held = m_link->read(std::chrono::milliseconds(800),
                                       [&] { m_link->write(sticks(c.roll, c.pitch, c.throttle, c.yaw)); });
        const auto released = m_link->read(std::chrono::milliseconds(1000),
                                           [&] { m_link->write(sticks(1500, 1500, 1500, 1500)); });
        const auto heldFrames = only(held, c.msgid), releasedFrames = only(released, c.msgid);
        ASSERT_FALSE(heldFrames.empty() || releasedFrames.empty()) << c.what;
        EXPECT_GT(c.sign * heldFrames.back().f(c.offset), c.sign * c.held) << c.what;
        EXPECT_LT(c.sign * releasedFrames.back().f(c.offset), c.sign * c.released) << c.what;
    }

    // The roll changes at a plausible rate, and its rate is reported.
    const auto rolling = only(m_link->read(std::chrono::milliseconds(600),
                                           [&] { m_link->write(sticks(2000, 1500, 1500, 1500)); }),
                              kAttitude);
    ASSERT_GE(rolling.size(), 3u);
    double fastest = 0;
    for (const auto& attitude : rolling)
        fastest = std::max(fastest, static_cast<double>(attitude.f(16)));
    EXPECT_GT(fastest, 0.3);
    EXPECT_LT(fastest, 3.0);

    // Sticks held but no longer sent: after the time-out the circuit takes over.
    const auto silent = only(m_link->read(std::chrono::milliseconds(2500)), kAttitude);
    ASSERT_FALSE(silent.empty());
    EXPECT_LT(silent.back().f(4), 20 * kDegree);
}

// Before: COMMAND_LONG 400 was acknowledged with result 0 and every heartbeat
// still said armed; mode changes never showed.
TEST_F(SimulatedFlightController, ArmDisarmAndModeCommandsShowInTheNextHeartbeats)
{
    struct Case {
        const char* what;
        std::uint16_t command;
        float param1, param2;
        std::uint8_t result;
        bool armed;
        std::uint32_t mode;
    };
    const std::vector<Case> cases = {
        {"disarm", 400, 0, 0, 0, false, 4},
        {"arm", 400, 1, 0, 0, true, 4},
        {"loiter", 176, 1, 5, 0, true, 5},
        {"a mode it does not know", 176, 1, 77, 2, true, 5},
    };
    start();
    const auto first = only(m_link->read(std::chrono::milliseconds(1200)), kHeartbeat);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.back().get<std::uint8_t>(6) & 0x80) << "armed at the start";

    for (const auto& c : cases) {
        m_link->write(commandLong(c.command, c.param1, c.param2));
        const auto frames = m_link->read(std::chrono::milliseconds(1200));
        const auto acks = only(frames, kCommandAck);
        ASSERT_EQ(acks.size(), 1u) << c.what;
        EXPECT_EQ(acks[0].get<std::uint16_t>(0), c.command) << c.what;
        EXPECT_EQ(acks[0].get<std::uint8_t>(2), c.result) << c.what;
        const auto beats = only(frames, kHeartbeat);
        ASSERT_FALSE(beats.empty()) << c.what;
        for (const auto& beat : beats) {
            if (beat.at < acks[0].at)
                continue;
            EXPECT_EQ((beat.get<std::uint8_t>(6) & 0x80) != 0, c.armed) << c.what;
            EXPECT_EQ(beat.get<std::uint8_t>(7), c.armed ? 4 : 3) << c.what << ": active or standby";
            EXPECT_EQ(beat.get<std::uint32_t>(0), c.mode) << c.what;
        }
    }
}

// Before: the circuit was a script that started over every 600 s (position,
// boot time and battery back to their start). The peer flies two hours at
// once here and logs its state every simulated second.
TEST_F(SimulatedFlightController, ATwoHourFlightNeverJumpsBack)
{
    constexpr int kSeconds = 7200;
    start({{"ahead_s", kSeconds}});
    ASSERT_TRUE(testsupport::waitForFileWith("/tmp/peer-fc.log", "\"flown\"", 20000ms));
    std::vector<Json> states;
    for (const auto& record : m_peer->log())
        if (record.value("event", "") == "state")
            states.push_back(record["state"]);
    ASSERT_EQ(states.size(), static_cast<std::size_t>(kSeconds));

    constexpr double kMetresPerDegree = 111320;
    for (std::size_t i = 1; i < states.size(); ++i) {
        const Json &a = states[i - 1], &b = states[i];
        ASSERT_EQ(b["time_boot_ms"].get<long>() - a["time_boot_ms"].get<long>(), 1000) << "second " << i;
        const double north = (b["lat"].get<double>() - a["lat"].get<double>()) / 1e7 * kMetresPerDegree;
        const double east = (b["lon"].get<double>() - a["lon"].get<double>()) / 1e7 * kMetresPerDegree *
                            std::cos(47.4 * kDegree);
        ASSERT_LT(std::hypot(north, east), 16.0) << "second " << i;
        ASSERT_LT(std::abs(b["relative_alt_mm"].get<double>() - a["relative_alt_mm"].get<double>()), 3500)
            << "second " << i;
        ASSERT_LE(b["remaining"].get<int>(), a["remaining"].get<int>()) << "second " << i;
    }
    EXPECT_LT(states.back()["remaining"].get<int>(), 50) << "the battery drained";
    EXPECT_TRUE(states.back()["armed"].get<bool>());

    // The live telemetry goes on from there.
    const auto attitudes = only(m_link->read(std::chrono::milliseconds(500)), kAttitude);
    ASSERT_FALSE(attitudes.empty());
    EXPECT_GE(attitudes.front().get<std::uint32_t>(0), kSeconds * 1000u);
}
