// sandbox: --net
// The pump's two sources: numbered Opus files on a 20 ms time line, and the
// camera's RTP packets from the restreamer on loopback, or on an address of
// the description that this machine does not have yet.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_parser.h"
#include "log_capture.h"
#include "restreamer_packet.h"
#include "rtp_stream_source.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own directory, named after the test, which is emptied and recreated before
// the test runs.
class SampleFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::path("/tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void write(int n, const std::string& content)
    {
        // Files are numbered from 0 as sample-N.opus and written in binary, so each sample's bytes
        // equal the content given.
        std::ofstream(dir / ("sample-" + std::to_string(n) + ".opus"), std::ios::binary) << content;
    }
    static std::string text(const std::vector<std::byte>& sample)
    {
        return std::string(reinterpret_cast<const char*>(sample.data()), sample.size());
    }
    fs::path dir;
};

TEST_F(SampleFiles, LoopingFilesKeepTheTimeLineGoing)
{
    write(0, "zero");
    write(1, "one");
    write(2, "two");
    // At 50 samples a second each sample lasts 20000 time units. When the files loop, time keeps
    // growing: file 0 comes back at 60000, not at 0.
    OPUSFileParser parser(dir.string(), true, 50);
    parser.start();
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"zero", 0}, {"one", 20000}, {"two", 40000}, {"zero", 60000}, {"one", 80000}};
    for (const auto& [content, time] : expected) {
        EXPECT_EQ(text(parser.getSample()), content);
        EXPECT_EQ(parser.getSampleTime(), time);
        EXPECT_EQ(parser.getSampleDuration(), 20000u);
        parser.loadNextSample();
    }
}

TEST_F(SampleFiles, WithoutLoopTheSampleEndsEmptyAndTheTimeStays)
{
    write(0, "zero");
    // Without looping, a load past the last file gives an empty sample and leaves the time where
    // it was.
    OPUSFileParser parser(dir.string(), false, 50);
    parser.start();
    EXPECT_EQ(text(parser.getSample()), "zero");
    parser.loadNextSample();
    EXPECT_TRUE(parser.getSample().empty());
    EXPECT_EQ(parser.getSampleTime(), 0u);
}

TEST_F(SampleFiles, MissingFirstFileLeavesTheAudioTimeFarAhead)
{
    OPUSFileParser parser(dir.string(), true, 50);
    parser.start();
    EXPECT_TRUE(parser.getSample().empty());
    // With no file 0, the time is pinned at UINT64_MAX - 19999, far ahead of any real sample, and
    // another load keeps it there.
    EXPECT_EQ(parser.getSampleTime(), UINT64_MAX - 20000 + 1);
    parser.loadNextSample();  // tries file 1, then file 0: no endless loop
    EXPECT_TRUE(parser.getSample().empty());
    EXPECT_EQ(parser.getSampleTime(), UINT64_MAX - 20000 + 1);
}

TEST_F(SampleFiles, StopThenStartBeginsAgainAtFileZeroAndTimeZero)
{
    write(0, "zero");
    write(1, "one");
    OPUSFileParser parser(dir.string(), true, 50);
    parser.start();
    parser.loadNextSample();
    // stop() drops the current sample, and start() begins again at file 0 and time 0, even after
    // an advance.
    parser.stop();
    EXPECT_TRUE(parser.getSample().empty());
    parser.start();
    EXPECT_EQ(text(parser.getSample()), "zero");
    EXPECT_EQ(parser.getSampleTime(), 0u);
}

TEST_F(SampleFiles, ZeroSamplesPerSecondGivesZeroDuration)
{
    write(0, "zero");
    // A rate of zero yields a zero duration, and the first time is still 0.
    OPUSFileParser parser(dir.string(), true, 0);
    parser.start();
    EXPECT_EQ(parser.getSampleDuration(), 0u);
    EXPECT_EQ(parser.getSampleTime(), 0u);
}

// --- RTP ---------------------------------------------------------------------


void sendTo(const std::string& address, int port, const std::vector<std::byte>& data)
{
    // Sends one UDP datagram and requires that all of it was sent. The ASSERT macros return early
    // from this void helper on failure.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
}

int seqOf(const std::vector<std::byte>& p)
{
    // Reads bytes 2 and 3 big-endian, where an RTP header keeps its sequence number. Gives -1 for
    // anything shorter than 4 bytes.
    return p.size() < 4 ? -1 : (std::to_integer<int>(p[2]) << 8) | std::to_integer<int>(p[3]);
}

std::uint32_t ssrcOf(const std::vector<std::byte>& p)
{
    // Reads bytes 8 to 11 big-endian, the RTP SSRC field. Callers pass packets of at least 12
    // bytes.
    std::uint32_t v = 0;
    for (int i = 8; i < 12; ++i)
        v = (v << 8) | std::to_integer<std::uint32_t>(p[static_cast<std::size_t>(i)]);
    return v;
}

TEST(RtpSource, PacketsBecomeSamplesWithOurSsrcTimedByArrival)
{
    // Port 0 asks bind for a free port, which port() reports once start() has bound it.
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    const int port = source.port();
    ASSERT_GT(port, 0);

    auto first = restreamerPacket(5000, 1);
    sendTo("127.0.0.1", port, first);
    source.loadNextSample();
    auto sample = source.getSample();
    ASSERT_EQ(sample.size(), first.size());
    // The SSRC is rewritten to 42, while the first 8 header bytes and the payload after byte 12
    // stay as sent.
    EXPECT_EQ(ssrcOf(sample), 42u);
    EXPECT_TRUE(std::equal(sample.begin(), sample.begin() + 8, first.begin()));  // header kept
    EXPECT_TRUE(std::equal(sample.begin() + 12, sample.end(), first.begin() + 12));
    const auto firstTime = source.getSampleTime();

    // The time line is the arrival's, in microseconds since start: the
    // camera's timestamps, wrapped or far off, do not move it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sendTo("127.0.0.1", port, restreamerPacket(4000000000u, 2));
    source.loadNextSample();
    const auto secondTime = source.getSampleTime();
    // The 30 ms pause appears as at least 30000 between arrival times, while the camera's large
    // timestamp adds nothing. The duration is the gap between the two arrivals.
    EXPECT_GE(secondTime, firstTime + 30000);
    EXPECT_LT(secondTime, firstTime + 2000000);
    EXPECT_EQ(source.getSampleDuration(), secondTime - firstTime);

    sendTo("127.0.0.1", port, restreamerPacket(1000, 3));  // the timestamp wrapped
    source.loadNextSample();
    // After the camera's timestamp wraps back, the arrival time still does not go backwards.
    EXPECT_GE(source.getSampleTime(), secondTime);
    EXPECT_LT(source.getSampleDuration(), 2000000u);
}

TEST(RtpSource, AWaitWithATimeOutEndsWithoutASample)
{
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    sendTo("127.0.0.1", source.port(), restreamerPacket(5000, 1));
    // Deadlines are in microseconds: 1000000 waits up to a second, and 30000 waits 30 ms. A failed
    // wait keeps the previous sample, sequence 1. A zero deadline with nothing queued fails at
    // once.
    EXPECT_TRUE(source.loadNextSampleWithin(1000000));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(source.loadNextSampleWithin(30000));
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_EQ(seqOf(source.getSample()), 1);
    EXPECT_FALSE(source.loadNextSampleWithin(0));
}

TEST(RtpSource, DatagramsShorterThanAnRtpHeaderAreNoSample)
{
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    const int port = source.port();
    // Empty, 1-byte and 11-byte datagrams are all dropped. The 12-byte packet with no payload and
    // sequence 9 is the first sample.
    sendTo("127.0.0.1", port, {});
    sendTo("127.0.0.1", port, std::vector<std::byte>(1, std::byte{0x80}));
    sendTo("127.0.0.1", port, std::vector<std::byte>(11, std::byte{0x80}));
    sendTo("127.0.0.1", port, restreamerPacket(7000, 9, 0));  // a bare header is a packet
    source.loadNextSample();
    EXPECT_EQ(source.getSample().size(), 12u);
    EXPECT_EQ(seqOf(source.getSample()), 9);
}

TEST(RtpSource, DatagramsLongerThanTheBufferAreNoSample)
{
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    const int port = source.port();
    // The receive would cut these short: viewers would get broken packets.
    sendTo("127.0.0.1", port, restreamerPacket(7000, 8, RtpStreamSource::kBufferSize));
    sendTo("127.0.0.1", port, restreamerPacket(7000, 9, RtpStreamSource::kBufferSize - 12));  // just fits
    ASSERT_TRUE(source.loadNextSampleWithin(1000000));
    EXPECT_EQ(seqOf(source.getSample()), 9);
    EXPECT_EQ(source.getSample().size(), RtpStreamSource::kBufferSize);
    // Nothing else is queued, so the oversized datagram was dropped rather than split.
    EXPECT_FALSE(source.loadNextSampleWithin(0));
}

TEST(RtpSource, ListensOnlyOnTheDescriptionsAddress)
{
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    const int port = source.port();
    // Another local address of the host: bound to all addresses, the source
    // would take this packet into the picture.
    sendTo("127.0.0.2", port, restreamerPacket(66000, 1));
    sendTo("127.0.0.1", port, restreamerPacket(5000, 2));
    source.loadNextSample();
    EXPECT_EQ(seqOf(source.getSample()), 2);
}

TEST(RtpSource, InterruptEndsAWaitingReceiveAndKeepsTheSample)
{
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    sendTo("127.0.0.1", source.port(), restreamerPacket(5000, 1));
    source.loadNextSample();
    // With nothing to receive, a load without a deadline is still waiting after 300 ms.
    // interrupt() must end it within 2 s and leave sequence 1 as the sample.
    auto waiting = std::async(std::launch::async, [&] { source.loadNextSample(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    source.interrupt();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(seqOf(source.getSample()), 1);
}

TEST(RtpSource, AfterStopAReceiveFailsAtOnceAndStartBeginsAfresh)
{
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    sendTo("127.0.0.1", source.port(), restreamerPacket(5000, 1));
    source.loadNextSample();
    source.stop();
    // stop() closes the socket, so port() reports 0 and a load returns at once instead of waiting.
    EXPECT_EQ(source.port(), 0);
    const auto begin = std::chrono::steady_clock::now();
    source.loadNextSample();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_EQ(seqOf(source.getSample()), 1);  // the last packet stays until the next start

    // A new run sends nothing stale: no sample until the camera's next packet.
    source.start();
    ASSERT_GT(source.port(), 0);
    // A fresh start() clears the kept packet and resets the time to 0.
    EXPECT_TRUE(source.getSample().empty());
    EXPECT_EQ(source.getSampleTime(), 0u);
    sendTo("127.0.0.1", source.port(), restreamerPacket(9000, 2));
    source.loadNextSample();
    EXPECT_EQ(seqOf(source.getSample()), 2);
}

// A description naming an address of another host (an SDP copied from
// elsewhere): the bind fails with "Cannot assign requested address". The
// source says so once with the address, waits without spinning through
// failed receives, and comes up once the address is added to an interface.
TEST(RtpSource, AnAddressNotOfThisMachineIsLoggedOnceAndBoundOnceItIsAdded)
{
    const std::string address = "10.203.0.7";
    testsupport::LogCapture log;
    // Binds a fixed port on an address this machine does not have, so the bind fails and port()
    // stays 0.
    RtpStreamSource source(address, 5000);
    source.start();
    EXPECT_EQ(source.port(), 0);

    // The pump asks as it does with audio due every 20 ms, for 2 s.
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2))
        EXPECT_FALSE(source.loadNextSampleWithin(20000));
    const auto having = [&log](const std::string& fragment) {
        const auto texts = log.texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    };
    EXPECT_EQ(having("recv from"), 0);
    // The address and port appear in exactly one log line, the bind error. fault() reports the
    // same error behind "Unbound".
    EXPECT_EQ(having(address + ":5000"), 1) << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(log.contains(tarvex::level::err, address + ":5000: Cannot assign requested address"));
    EXPECT_EQ(source.fault(), "Unbound (" + address + ":5000: Cannot assign requested address)");

    // A load without a deadline waits for the address, and ends at interrupt().
    auto waiting = std::async(std::launch::async, [&] { source.loadNextSample(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    source.interrupt();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // Starts again with the address still missing, so the source is unbound when the address is
    // added.
    source.stop();
    source.start();

    // The ip command adds the address to the loopback interface; this needs permission to change
    // interfaces.
    ASSERT_EQ(std::system(("ip addr add " + address + "/32 dev lo").c_str()), 0);
    const auto added = std::chrono::steady_clock::now();
    bool loaded = false;
    while (!loaded && std::chrono::steady_clock::now() - added < std::chrono::seconds(5)) {
        // A packet is sent only once the source has bound port 5000, so none is lost before the
        // retry binds.
        if (source.port() == 5000)
            sendTo(address, 5000, restreamerPacket(5000, 7));
        loaded = source.loadNextSampleWithin(20000);
    }
    const auto cameUp = std::chrono::steady_clock::now() - added;
    // The address is removed before the checks below, so a failed ASSERT still leaves the
    // interface as it was.
    std::system(("ip addr del " + address + "/32 dev lo").c_str());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(seqOf(source.getSample()), 7);
    // Tried again about once a second.
    EXPECT_LT(cameUp, RtpStreamSource::kBindRetry + std::chrono::milliseconds(800));
    // Once bound, fault() is empty again, and the bind is logged at info level.
    EXPECT_EQ(source.fault(), "");
    EXPECT_TRUE(log.contains(tarvex::level::info, "RTP source bound to " + address + ":5000"));
    EXPECT_EQ(having("recv from"), 0);
}

}  // namespace
