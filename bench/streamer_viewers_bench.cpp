// The streamer with real viewers: aiortc processes in a network namespace of
// their own behind a veth pair, signalled through the streamer's own client
// code, fed 1,200-byte RTP packets at 2 Mbit/s by a separate sender process.
// Needs a network namespace: run it through its target
// `run_streamer_viewers_bench` (tarvex-sandbox --net).
//
// Every figure has its baseline in the same run: bare srtp_protect plus
// sendto of the same packet to the same viewer host, with the cipher aiortc
// negotiates (AES-CM-128 with HMAC-SHA1-80) and with chromium's AEAD-GCM,
// back to back, and paced by a camera's packets as the stream is.
//   BM_BareSrtpProtectSendto       the baseline back to back
//   BM_PacedBareSends/N            the baseline woken by each camera packet,
//                                  sent to N viewers
//   BM_TrackSend                   Track::send of one packet on an aiortc viewer's
//                                  video track
//   BM_TrackSendChromium           the same on a headless chromium viewer's, which
//                                  negotiates AEAD-GCM
//   BM_StreamerViewers/N           N streaming viewers: threads, descriptors,
//                                  resident memory per added viewer, process
//                                  CPU per packet per viewer (also against
//                                  BM_PacedBareSends/N run at the same time),
//                                  CPU and sleeps of each thread
//   BM_IdleAfterViewers            CPU, threads and descriptors once they left,
//                                  against the process before its first viewer
//   BM_ViewerCycles/1000           viewers coming and going: threads,
//                                  descriptors and resident memory afterwards
// Viewers are tests/peers/crowd_viewer.py, several to a process, receiving
// without decoding; BM_TrackSendChromium's is tests/peers/chromium_viewer.html
// in headless chromium, signalled the same way.
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "client_registry.h"
#include "media_tracks.h"
#include "peer_process.h"
#include "rtc/rtc.hpp"
#include "rtp_bench_support.h"
#include "stream_manager.h"
#include "streamer_globals.h"
#include "streamer_signalling.h"
#include "streamer_status.h"
#include "tarvex/defaults.h"
#include "tarvex/globals.h"
#include "viewer_lab.h"

namespace {

using namespace std::chrono_literals;

using benchsupport::kPacket;
using benchsupport::outboundSession;
using benchsupport::statusField;
using benchsupport::videoPacket;
constexpr int kSinkPort = 5999;
const std::string kCrowd = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/crowd_viewer.py";
constexpr int kViewersPerProcess = 4;
const std::string kSignalling = "ws://10.77.0.1:8090/connect?name=GSdev&partnerName=dev";
// The id chromium_viewer.html asks for a stream as.
const std::string kChromiumViewer = "chromium-1";

// What the restreamer would send: 1,200-byte packets at 2 Mbit/s, 30 frames
// a second at 90 kHz, to the port given (5000, where the stream reads).
const char* const kCameraScript = R"(
import socket, struct, sys, time
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
seq, ts, period, due = 0, 123456, 1200 * 8 / 2e6, time.monotonic()
while True:
    s.sendto(struct.pack('!BBHII', 0x80, 96, seq & 0xffff, ts & 0xffffffff, 0x1111) + bytes(1188), ('127.0.0.1', port))
    seq += 1
    if seq % 7 == 0:
        ts += 3000
    due += period
    time.sleep(max(0.0, due - time.monotonic()))
)";

// Reads and drops what the baseline sends, as a viewer's socket would.
const char* const kSinkScript = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.77.0.2', 5999))
while True:
    s.recv(2048)
)";

int openDescriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What one thread of the process has used so far: its name, nanoseconds on
// a CPU, and the times it went to sleep of its own accord (each one a wake-up
// later, which costs far more than the work on a virtual machine).
struct ThreadUse {
    std::string name;
    std::uint64_t ns = 0;
    long sleeps = 0;
};

// Every thread of the process, by thread id.
std::map<std::string, ThreadUse> threadUse()
{
    std::map<std::string, ThreadUse> use;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ThreadUse one;
        std::ifstream(task.path() / "comm") >> one.name;
        if (!(std::ifstream(task.path() / "schedstat") >> one.ns))
            continue;  // the thread ended
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                one.sleeps = std::stol(line.substr(line.find(':') + 1));
        use[task.path().filename().string()] = one;
    }
    return use;
}

// Where the process's CPU went between two readings, by thread name (threads
// of one name summed, their number after "x"), the busiest first:
// "name=ms/s,wakes/s ...".
std::string threadsLabel(const std::map<std::string, ThreadUse>& before, const std::map<std::string, ThreadUse>& after,
                         double seconds)
{
    struct Sum {
        double ms = 0;
        double wakes = 0;
        int threads = 0;
    };
    std::map<std::string, Sum> byName;
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        const ThreadUse start = was == before.end() ? ThreadUse{} : was->second;
        Sum& sum = byName[now.name];
        sum.ms += static_cast<double>(now.ns - start.ns) / 1e6 / seconds;
        sum.wakes += static_cast<double>(now.sleeps - start.sleeps) / seconds;
        ++sum.threads;
    }
    std::vector<std::pair<Sum, std::string>> used;
    for (const auto& [name, sum] : byName)
        used.emplace_back(sum, name);
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first.ms > b.first.ms; });
    std::string text = "ms/s,wakes/s by thread:";
    for (const auto& [sum, name] : used) {
        if (sum.ms < 0.05 && sum.wakes < 0.5)
            continue;
        char one[96];
        std::snprintf(one, sizeof one, " %s%s=%.1f,%.0f", name.c_str(),
                      sum.threads > 1 ? ("x" + std::to_string(sum.threads)).c_str() : "", sum.ms, sum.wakes);
        text += one;
    }
    return text;
}

// Bytes of the C heap handed out and not freed, in kB.
long heapInUseKb()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Resident memory in kB: all of it, its anonymous and file-backed parts,
// and the anonymous part once more after malloc_trim(0).
struct Resident {
    long total;
    long anon;
    long file;
    long anonTrimmed;
};

Resident resident()
{
    Resident r{statusField("VmRSS:"), statusField("RssAnon:"), statusField("RssFile:"), 0};
    malloc_trim(0);
    r.anonTrimmed = statusField("RssAnon:");
    return r;
}

// UDP datagrams sent in the program's network namespace: the streamer's,
// and the camera's to it.
long udpDatagramsSent()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value)
            if (name == "OutDatagrams")
                return std::stol(value);
    }
    return 0;
}

// What the process used over `window`: CPU seconds, wall seconds, UDP
// datagrams sent in its namespace, and its threads' shares.
struct CpuUse {
    double cpu;
    double seconds;
    long datagrams;
    std::string threads;
};

CpuUse watchCpu(std::chrono::seconds window)
{
    const auto threads0 = threadUse();
    const long sent0 = udpDatagramsSent();
    const double cpu0 = processCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double cpu = processCpuSeconds() - cpu0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return {cpu, seconds, udpDatagramsSent() - sent0, threadsLabel(threads0, threadUse(), seconds)};
}

// Viewers that are ready, or only the one of id `id` when given.
int readyViewers(const std::string& id = {})
{
    int ready = 0;
    clientRegistry.forEach([&](const std::string& viewer, std::shared_ptr<Client> client) {
        if (client->getState() == Client::State::Ready && (id.empty() || viewer == id))
            ++ready;
    });
    return ready;
}

// The viewers' namespace, the signalling and the viewers, made once.
class Lab {
public:
    static Lab& get()
    {
        static Lab lab;
        return lab;
    }

    // Starts viewers until `count` are connected and ready: several to one
    // aiortc process that only receives, so that 16 of them fit beside the
    // streamer on a loaded machine.
    bool viewers(int count)
    {
        while (m_viewerCount < count) {
            const int more = std::min(kViewersPerProcess, count - m_viewerCount);
            m_viewers.push_back(std::make_unique<testsupport::PeerProcess>(
                inViewerNamespace({"/usr/bin/python3", kCrowd, kSignalling, "10.77.0.2",
                                   "prefix=crowd" + std::to_string(m_viewers.size()),
                                   "viewers=" + std::to_string(more)})));
            m_viewerCount += more;
        }
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (readyViewers() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return readyViewers() >= count;
    }

    // Starts headless chromium on tests/peers/chromium_viewer.html as viewer
    // kChromiumViewer, on the same plain signalling as the aiortc viewers (no
    // certificate to trust), and waits until it is ready; its page stays for
    // ten minutes unless noViewers() ends it. False when it did not become
    // ready, with `lines` its last lines.
    bool chromiumViewer(std::vector<std::string>& lines)
    {
        if (!m_chromium)
            m_chromium = std::make_unique<testsupport::PeerProcess>(
                inViewerNamespace({"sh", "-c", testsupport::chromiumViewerCommand(kSignalling, 600)}));
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (readyViewers(kChromiumViewer) == 0 && std::chrono::steady_clock::now() < deadline) {
            // Read as it comes, so that the browser never waits on a full pipe.
            if (const auto line = m_chromium->readLine(50ms)) {
                lines.push_back(testsupport::viewerLine(*line));
                if (lines.size() > 8)
                    lines.erase(lines.begin());
            }
        }
        return readyViewers(kChromiumViewer) > 0;
    }

    // Viewers that come and go, `parallel` at a time, each ending after half
    // a second connected in the next of the ways (close, vanish, silent);
    // waits for the last to end. False when the crowd did not finish;
    // `failed` counts the viewers that never connected or broke off.
    bool cycles(int count, int parallel, const std::string& ways, int& failed)
    {
        testsupport::PeerProcess crowd(inViewerNamespace(
            {"/usr/bin/python3", kCrowd, kSignalling, "10.77.0.2", "prefix=cycle" + std::to_string(m_cycleRuns++),
             "cycles=" + std::to_string(count), "parallel=" + std::to_string(parallel), "hold=0.5", "ways=" + ways}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(count * 2000 + 60000);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = crowd.readLine(10s);
            if (!line) {
                if (crowd.outputEnded())
                    return false;
                continue;
            }
            if (line->rfind("DONE", 0) == 0)
                return true;
            if (line->rfind("FAILED", 0) == 0 || line->rfind("ERROR", 0) == 0)
                ++failed;
        }
        return false;
    }

    // Runs the program's status loop, which also removes viewers that never
    // connected, as the program does on its main thread.
    void statusLoop()
    {
        if (m_statusLoop.joinable())
            return;
        tarvex::Globals::m_threads_started = true;
        m_statusLoop = std::thread([] { loop(); });
    }

    ~Lab()
    {
        tarvex::Globals::m_threads_started = false;
        if (m_statusLoop.joinable())
            m_statusLoop.join();
    }

    // The video track of a ready viewer, or of the viewer of id `id` when
    // given.
    std::shared_ptr<rtc::Track> videoTrack(const std::string& id = {})
    {
        std::shared_ptr<rtc::Track> track;
        clientRegistry.forEach([&](const std::string& viewer, std::shared_ptr<Client> client) {
            if (!track && client->getState() == Client::State::Ready && (id.empty() || viewer == id) &&
                client->video && *client->video)
                track = (*client->video)->track;
        });
        return track;
    }

    // Ends every viewer, chromium's too, and waits until their clients are
    // gone.
    void noViewers()
    {
        m_viewers.clear();
        m_chromium.reset();
        m_viewerCount = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!clientRegistry.empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
    }

    void camera(bool on)
    {
        if (on && !m_camera)
            m_camera = std::make_unique<testsupport::PeerProcess>(
                std::vector<std::string>{"/usr/bin/python3", "-c", kCameraScript, "5000"});
        else if (!on)
            m_camera.reset();
    }

private:
    Lab()
    {
        testsupport::makeViewerVeth();
        m_namespace = std::make_unique<testsupport::PeerProcess>(
            std::vector<std::string>{"unshare", "--net", "--", "sleep", "36000"});
        testsupport::moveVethIntoViewer(m_namespace->pid());
        m_sink = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
            "nsenter", "-t", std::to_string(m_namespace->pid()), "-n", "/usr/bin/python3", "-c", kSinkScript});
        testsupport::writeOpusSamples(50);
        std::filesystem::create_directories(std::filesystem::path(tarvex::Defaults::rtsp_sdp_file).parent_path());
        std::ofstream(tarvex::Defaults::rtsp_sdp_file) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\n"
                                                           "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                                           "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                                           "a=fmtp:96 packetization-mode=1\r\n";
        streamManager.addHandler([](Stream::StreamSourceType type, std::uint64_t time, rtc::binary sample) {
            onStreamSample(type, time, sample);
        });
        m_signalling = std::make_unique<testsupport::Signalling>();
    }

    std::unique_ptr<testsupport::PeerProcess> m_namespace;
    std::unique_ptr<testsupport::PeerProcess> m_sink;
    std::unique_ptr<testsupport::Signalling> m_signalling;
    std::vector<std::unique_ptr<testsupport::PeerProcess>> m_viewers;
    std::unique_ptr<testsupport::PeerProcess> m_chromium;
    int m_viewerCount = 0;
    int m_cycleRuns = 0;
    std::unique_ptr<testsupport::PeerProcess> m_camera;
    std::thread m_statusLoop;

    std::vector<std::string> inViewerNamespace(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(m_namespace->pid()), "-n"});
        return argv;
    }
};

// CPU seconds per packet of the baseline with aiortc's cipher and with
// chromium's, for the ratios.
double g_bareCpuPerPacket = 0;
double g_bareGcmCpuPerPacket = 0;

// The baseline: what sending a packet cannot do without.
void BM_BareSrtpProtectSendto(benchmark::State& state)
{
    Lab::get();
    const bool gcm = state.range(0) == 1;
    state.SetLabel(gcm ? "AEAD_AES_128_GCM (chromium)" : "AES_CM_128_HMAC_SHA1_80 (aiortc)");
    srtp_t session = outboundSession(gcm ? srtp_profile_aead_aes_128_gcm : srtp_profile_aes128_cm_sha1_80);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSinkPort);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    const auto packet = videoPacket(0);
    std::vector<unsigned char> buffer(kPacket + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        const int length = benchsupport::protectNext(session, packet, buffer, seq);
        sendto(fd, buffer.data(), static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    const double cpuPerPacket = (processCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
    (gcm ? g_bareGcmCpuPerPacket : g_bareCpuPerPacket) = cpuPerPacket;
    state.counters["process_cpu_us_per_packet"] = cpuPerPacket * 1e6;
    close(fd);
    srtp_dealloc(session);
}
BENCHMARK(BM_BareSrtpProtectSendto)->Arg(0)->Arg(1)->MinTime(2.0);

// CPU seconds per packet and viewer of the paced baseline, by viewer count.
std::map<int, double> g_pacedBareCpu;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The baseline paced as a live stream is: woken by each packet of a camera
// at the same rate (a second one, on a port of its own), it protects the
// packet once per viewer, each with a session of its own and aiortc's
// cipher, and sends it to the viewers' host. Sending a live camera cannot do
// with less; where a wake-up costs more than protecting a packet (a virtual
// machine), the stream's CPU per packet and viewer compares with this.
class PacedSends {
public:
    // What a run used: camera packets sent on, CPU seconds of the process
    // and of the thread that ran it, wall seconds.
    struct Use {
        long packets = 0;
        double processCpu = 0;
        double threadCpu = 0;
        double seconds = 0;
    };

    // Its camera running and its first packet in; error() tells otherwise.
    explicit PacedSends(int viewers)
        : m_in(socket(AF_INET, SOCK_DGRAM, 0)), m_out(socket(AF_INET, SOCK_DGRAM, 0))
    {
        constexpr std::uint16_t kPacedPort = 5002;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPacedPort);
        inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(kSinkPort);
        inet_pton(AF_INET, "10.77.0.2", &m_to.sin_addr);
        if (bind(m_in, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            m_error = "cannot bind the paced camera's port";
            return;
        }
        m_camera = std::make_unique<testsupport::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-c", kCameraScript, std::to_string(kPacedPort)});
        for (int i = 0; i < viewers; ++i)
            m_sessions.push_back(outboundSession());
        const auto started = std::chrono::steady_clock::now();
        while (receive() < 0 && std::chrono::steady_clock::now() - started < 10s) {
        }
    }

    ~PacedSends()
    {
        for (srtp_t session : m_sessions)
            srtp_dealloc(session);
        close(m_in);
        close(m_out);
    }

    const char* error() const { return m_error; }

    // Sends what the camera sends for `window`, on the calling thread.
    Use run(std::chrono::seconds window)
    {
        Use use;
        const double process0 = processCpuSeconds();
        const double thread0 = threadCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - wall0 < window) {
            const int length = receive();
            if (length < 12)
                continue;
            ++use.packets;
            for (srtp_t session : m_sessions) {
                std::memcpy(m_buffer.data(), m_packet.data(), static_cast<std::size_t>(length));
                int protectedLength = length;
                srtp_protect(session, m_buffer.data(), &protectedLength);
                sendto(m_out, m_buffer.data(), static_cast<std::size_t>(protectedLength), 0,
                       reinterpret_cast<sockaddr*>(&m_to), sizeof m_to);
            }
        }
        use.processCpu = processCpuSeconds() - process0;
        use.threadCpu = threadCpuSeconds() - thread0;
        use.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        return use;
    }

private:
    int m_in;
    int m_out;
    sockaddr_in m_to{};
    const char* m_error = nullptr;
    std::unique_ptr<testsupport::PeerProcess> m_camera;
    std::vector<srtp_t> m_sessions;
    std::vector<unsigned char> m_packet = std::vector<unsigned char>(2048);
    std::vector<unsigned char> m_buffer = std::vector<unsigned char>(2048 + SRTP_MAX_TRAILER_LEN);

    int receive()
    {
        pollfd p{m_in, POLLIN, 0};
        return ::poll(&p, 1, 100) == 1 ? static_cast<int>(recv(m_in, m_packet.data(), m_packet.size(), 0)) : -1;
    }
};

void BM_PacedBareSends(benchmark::State& state)
{
    Lab::get();
    const auto viewers = static_cast<int>(state.range(0));
    PacedSends paced(viewers);
    if (paced.error()) {
        state.SkipWithError(paced.error());
        return;
    }
    for (auto _ : state) {
        const auto threads0 = threadUse();
        const auto use = paced.run(3s);
        if (use.packets == 0) {
            state.SkipWithError("the paced camera sent nothing");
            break;
        }
        g_pacedBareCpu[viewers] = use.processCpu / static_cast<double>(use.packets * viewers);
        state.counters["packets"] = static_cast<double>(use.packets);
        state.counters["process_cpu_us_per_packet_per_viewer"] = g_pacedBareCpu[viewers] * 1e6;
        state.SetLabel(threadsLabel(threads0, threadUse(), use.seconds));
        state.SetIterationTime(use.seconds);
    }
}
BENCHMARK(BM_PacedBareSends)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Track::send of the video packet on `track` as fast as it goes, the camera
// off: process CPU per packet, against `bareCpuPerPacket` (the baseline with
// the viewer's cipher), and the sends that failed. The viewer falls behind,
// which costs the sender nothing. The flood leaves the viewer behind on its
// consent checks too: the viewers are ended, so that the next figures start
// with fresh ones.
void trackSend(benchmark::State& state, Lab& lab, const std::shared_ptr<rtc::Track>& track, double bareCpuPerPacket)
{
    if (!track) {
        lab.noViewers();
        state.SkipWithError("the viewer has no video track");
        return;
    }
    auto packet = videoPacket(0);
    std::uint16_t seq = 0;
    std::int64_t failed = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        reinterpret_cast<rtc::RtpHeader*>(packet.data())->setSeqNumber(seq++);
        if (!track->send(packet.data(), packet.size()))
            ++failed;
    }
    const double cpuPerPacket = (processCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
    lab.noViewers();
    state.counters["process_cpu_us_per_packet"] = cpuPerPacket * 1e6;
    if (bareCpuPerPacket > 0)
        state.counters["cpu_x_bare"] = cpuPerPacket / bareCpuPerPacket;
}

// Track::send on the video track of a connected aiortc viewer (the viewer's
// 50 audio frames a second still go out beside it), against the baseline
// with aiortc's cipher.
void BM_TrackSend(benchmark::State& state)
{
    Lab& lab = Lab::get();
    lab.camera(false);
    if (!lab.viewers(1)) {
        state.SkipWithError("no viewer became ready");
        return;
    }
    trackSend(state, lab, lab.videoTrack(), g_bareCpuPerPacket);
}
BENCHMARK(BM_TrackSend)->MinTime(2.0);

// The same on the video track of headless chromium, which negotiates
// AEAD-GCM, against the baseline with that cipher. The layer does not tell
// which cipher it negotiated: the label names the one chromium picks.
void BM_TrackSendChromium(benchmark::State& state)
{
    Lab& lab = Lab::get();
    lab.camera(false);
    std::vector<std::string> lines;
    if (!lab.chromiumViewer(lines)) {
        std::string text = "the chromium viewer did not become ready:";
        for (const auto& line : lines)
            text += " | " + line;
        lab.noViewers();
        state.SkipWithError(text.c_str());
        return;
    }
    state.SetLabel("chromium (AEAD-GCM)");
    trackSend(state, lab, lab.videoTrack(kChromiumViewer), g_bareGcmCpuPerPacket);
}
BENCHMARK(BM_TrackSendChromium)->MinTime(2.0);

// Figures of the idle process, and one viewer's share of resident memory,
// for the figures after viewers have come and gone.
struct Baseline {
    long threads = 0;
    int descriptors = 0;
    double cpuMsPerSecond = 0;
    long rssPerViewer = 0;
};
Baseline g_idle;

// N viewers streaming the camera's 2 Mbit/s through the streamer's pump,
// their retransmission stores full (512 packets take 2.5 s); 0 is the idle
// process. CPU is the whole process's over 3 s, per camera packet and viewer.
void BM_StreamerViewers(benchmark::State& state)
{
    static long rssOfOne = 0;
    Lab& lab = Lab::get();
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        lab.camera(true);
        if (!lab.viewers(count)) {
            const std::string text = "only " + std::to_string(readyViewers()) + " viewers became ready";
            state.SkipWithError(text.c_str());
            return;
        }
        std::this_thread::sleep_for(4s);
        const auto [cpu, seconds, datagrams, byThread] = watchCpu(3s);
        const double packets = seconds * 2e6 / (kPacket * 8);  // the camera's rate
        const long rss = statusField("VmRSS:");
        const long threads = statusField("Threads:");
        if (count == 0) {
            g_idle.threads = threads;
            g_idle.descriptors = openDescriptors();
            g_idle.cpuMsPerSecond = cpu * 1e3 / seconds;
        }
        if (count == 1)
            rssOfOne = rss;
        state.counters["threads"] = static_cast<double>(threads);
        state.counters["descriptors"] = openDescriptors();
        state.counters["rss_kB"] = static_cast<double>(rss);
        state.counters["cpu_ms_per_s"] = cpu * 1e3 / seconds;
        if (count > 1 && rssOfOne > 0) {
            state.counters["rss_kB_per_added_viewer"] = static_cast<double>(rss - rssOfOne) / (count - 1);
            g_idle.rssPerViewer = std::max(g_idle.rssPerViewer, (rss - rssOfOne) / (count - 1));
        }
        if (count > 0) {
            // Video and audio to each viewer, and what the viewers asked for
            // again (the camera's own datagrams taken out): what one camera
            // packet costs in sends.
            state.counters["sends_per_packet_per_viewer"] =
                (static_cast<double>(datagrams) - packets) / (packets * count);
            const double perPacketPerViewer = cpu / (packets * count);
            state.counters["process_cpu_us_per_packet_per_viewer"] = perPacketPerViewer * 1e6;
            if (g_bareCpuPerPacket > 0)
                state.counters["cpu_x_bare"] = perPacketPerViewer / g_bareCpuPerPacket;
            if (const auto paced = g_pacedBareCpu.find(count); paced != g_pacedBareCpu.end())
                state.counters["cpu_x_paced_bare"] = perPacketPerViewer / paced->second;
            // The paced baseline once more, on this thread during a second
            // window of the stream: both then meet the same load of the
            // machine, which on a shared virtual machine moves either figure
            // by half between windows a minute apart. The stream's share is
            // the process's CPU less this thread's.
            PacedSends paced(count);
            const auto use = paced.error() ? PacedSends::Use{} : paced.run(3s);
            if (use.packets > 0) {
                const double pacedPerPacket = use.threadCpu / static_cast<double>(use.packets * count);
                const double streamPerPacket =
                    (use.processCpu - use.threadCpu) / (use.seconds * 2e6 / (kPacket * 8) * count);
                state.counters["same_window_paced_cpu_us"] = pacedPerPacket * 1e6;
                state.counters["same_window_cpu_us_per_packet_per_viewer"] = streamPerPacket * 1e6;
                state.counters["cpu_x_paced_bare_same_window"] = streamPerPacket / pacedPerPacket;
            }
        }
        state.SetLabel(byThread);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_StreamerViewers)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Waits until every viewer's client is gone, then for the teardowns that
// finish on the library's threads.
void settle(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !clientRegistry.empty())
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(3s);  // the status loop's next pass included
}

// The process after its viewers have gone, the camera still sending: what
// it costs to have had viewers. Baseline: BM_StreamerViewers/0, the same
// process before its first viewer.
void BM_IdleAfterViewers(benchmark::State& state)
{
    Lab& lab = Lab::get();
    for (auto _ : state) {
        lab.camera(true);
        lab.noViewers();
        settle(60s);
        const auto [cpu, seconds, datagrams, byThread] = watchCpu(5s);
        state.counters["cpu_ms_per_s"] = cpu * 1e3 / seconds;
        state.counters["cpu_ms_per_s_before_viewers"] = g_idle.cpuMsPerSecond;
        state.counters["threads"] = static_cast<double>(statusField("Threads:"));
        state.counters["threads_before_viewers"] = static_cast<double>(g_idle.threads);
        state.counters["descriptors"] = openDescriptors();
        state.counters["descriptors_before_viewers"] = g_idle.descriptors;
        state.SetLabel(byThread);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_IdleAfterViewers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000 viewers come and go, eight at a time, the camera sending: most close
// their connection, one in ten vanishes without a word (consent checks must
// find it), one in ten asks for an offer and never answers (the status loop
// removes it after 30 s). Afterwards threads and descriptors must be back at
// the idle process's count and resident memory within one viewer's share of
// its level after the first 100 cycles. Baselines: the idle process just
// before the cycles (its status loop running), and one viewer's share of
// resident memory from BM_StreamerViewers.
void BM_ViewerCycles(benchmark::State& state)
{
    Lab& lab = Lab::get();
    const auto total = static_cast<int>(state.range(0));
    const std::string ways = "close,close,vanish,close,close,silent,close,close,close,close";
    for (auto _ : state) {
        lab.camera(true);
        lab.noViewers();
        lab.statusLoop();
        settle(60s);
        const long threadsIdle = statusField("Threads:");
        const int descriptorsIdle = openDescriptors();
        const auto wall0 = std::chrono::steady_clock::now();
        int failed = 0;
        bool finished = lab.cycles(100, 8, ways, failed);
        settle(120s);
        const Resident after100 = resident();
        const auto heapAfter100 = heapInUseKb();
        // In two halves: memory that keeps growing grows in both.
        const int half = (total - 100) / 2;
        finished = lab.cycles(half, 8, ways, failed) && finished;
        settle(120s);
        const Resident halfway = resident();
        const auto heapHalfway = heapInUseKb();
        finished = lab.cycles(total - 100 - half, 8, ways, failed) && finished;
        settle(120s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const Resident last = resident();
        if (!finished)
            state.SkipWithError("the viewers' cycles did not finish");
        state.counters["clients_left"] = static_cast<double>(clientRegistry.size());
        state.counters["viewers_failed"] = failed;
        state.counters["threads"] = static_cast<double>(statusField("Threads:"));
        state.counters["threads_idle"] = static_cast<double>(threadsIdle);
        state.counters["descriptors"] = openDescriptors();
        state.counters["descriptors_idle"] = descriptorsIdle;
        state.counters["rss_kB_after_100"] = static_cast<double>(after100.total);
        state.counters["rss_kB"] = static_cast<double>(last.total);
        state.counters["rss_kB_growth"] = static_cast<double>(last.total - after100.total);
        state.counters["rss_kB_one_viewer"] = static_cast<double>(g_idle.rssPerViewer);
        // Resident memory also holds what the allocator keeps for reuse, and
        // pages of the program's and libraries' code first run during the
        // cycles (file-backed, shared with any other process of the same
        // files). The heap in use tells a leak from the first; the anonymous
        // part after a trim of every arena (as the status loop's, here made
        // after the last teardown) tells what the process itself holds.
        state.counters["rss_file_kB_growth"] = static_cast<double>(last.file - after100.file);
        state.counters["rss_anon_kB_growth"] = static_cast<double>(last.anon - after100.anon);
        state.counters["rss_anon_kB_growth_after_trim"] = static_cast<double>(last.anonTrimmed - after100.anonTrimmed);
        state.counters["rss_anon_kB_growth_after_trim_second_half"] =
            static_cast<double>(last.anonTrimmed - halfway.anonTrimmed);
        state.counters["heap_kB_after_100"] = static_cast<double>(heapAfter100);
        state.counters["heap_kB_growth"] = static_cast<double>(heapInUseKb() - heapAfter100);
        state.counters["heap_kB_growth_second_half"] = static_cast<double>(heapInUseKb() - heapHalfway);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_ViewerCycles)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
