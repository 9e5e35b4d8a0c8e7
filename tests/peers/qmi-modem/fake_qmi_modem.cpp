// tarvex-fake-qmi-modem: a simulated QMI modem that the real libqmi-glib
// accepts. It serves QMUX on a pseudo-terminal in raw mode (libqmi issues no
// termios calls of its own) and answers CTL client-id requests and the DMS,
// WDS, UIM and NAS requests of the modem controller from a scenario. It keeps
// the autoconnect setting it is sent, and can connect because of it.
//
// usage: tarvex-fake-qmi-modem --scenario FILE --log FILE
// SIGHUP reads the scenario file again and prints "reloaded".
//   Prints the device path (the pty's slave, "/dev/pts/<n>") as its first
//   line on standard output, then serves until SIGTERM or SIGINT. Every
//   request it receives is appended to the log as one JSON line:
//   {"service":"NAS","message":"GetServingSystem","cid":1,"tlvs":{"16":"0a00"}}
// libqmi picks QMI for the device only where "/sys/class/smdpkt/<n>" exists
// (a tmpfs over /sys/class in the test's mount namespace will do).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "autoconnect_state.h"
#include "modem_scenario.h"

namespace {

// Set from signal handlers and polled by serve(); sig_atomic_t makes the handler's store one
// indivisible write.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;  // SIGHUP: read the scenario file again

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Little-endian 16-bit value, the byte order of every length and id built here: 0x1234 appends
// 0x34 then 0x12.
void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// A TLV is a type byte, a 16-bit little-endian length and then the value.
void putTlv(Bytes& b, uint8_t type, const Bytes& value)
{
    b.push_back(type);
    put16(b, static_cast<unsigned>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
}

// The result TLV value: status 1 with the code when error is nonzero, else two zero words.
// result(5) gives 01 00 05 00.
Bytes result(uint16_t error)
{
    Bytes v;
    put16(v, error ? 1 : 0);
    put16(v, error);
    return v;
}

// No separators between bytes: {0x0a, 0x00} gives "0a00", the form the log's tlvs values take.
std::string hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The value of the TLV `type` among a request's TLVs, empty when absent.
std::optional<Bytes> tlvValue(const uint8_t* tlvs, size_t n, uint8_t type)
{
    // Stops at the first TLV whose stated length runs past n, so a truncated request yields
    // nullopt for that TLV and any after it. For a repeated type the first one wins.
    for (size_t i = 0; i + 3 <= n;) {
        const size_t len = tlvs[i + 1] | (tlvs[i + 2] << 8);
        if (i + 3 + len > n)
            break;
        if (tlvs[i] == type)
            return Bytes(tlvs + i + 3, tlvs + i + 3 + len);
        i += 3 + len;
    }
    return std::nullopt;
}

AutoconnectState autoconnectOf(const ModemScenario& s)
{
    std::optional<std::chrono::milliseconds> delay;
    if (s.connectAfterAutoconnectSeconds)
        delay = std::chrono::milliseconds(static_cast<long>(*s.connectAfterAutoconnectSeconds * 1000));
    return AutoconnectState(s.autoconnectStatus, delay);
}

// A reply frame held back until `due`, for scenarios that delay an answer.
struct Pending {
    Clock::time_point due;
    Bytes frame;
};

class FakeModem {
public:
    // The pty is raw from the start, so neither side translates or echoes bytes. A failure throws,
    // and main then exits with 1.
    FakeModem(ModemScenario scenario, const std::string& logPath)
        : m_scenario(std::move(scenario)), m_autoconnect(autoconnectOf(m_scenario)), m_log(logPath, std::ios::app)
    {
        termios raw{};
        cfmakeraw(&raw);
        char name[64] = {};
        if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        m_path = name;
    }

    const std::string& path() const { return m_path; }

    // SIGHUP makes serve() read this scenario file again.
    void reloadFrom(const std::string& path) { m_scenarioPath = path; }

    // One loop: act on a pending reload, poll the master, send replies that are due, then read and
    // parse whatever arrived. Frames are handled in the order they arrive.
    void serve()
    {
        Bytes buffer;
        uint8_t chunk[4096];
        while (!g_stop) {
            if (g_reload) {
                g_reload = 0;
                if (!m_scenarioPath.empty())
                    reload(ModemScenario::load(m_scenarioPath));
                std::cout << "reloaded" << std::endl;
            }
            // The 200 ms poll shrinks to the nearest due reply, and an overdue one gives 0.
            int timeout = 200;
            const auto now = Clock::now();
            for (const Pending& p : m_later)
                timeout = std::min<int>(timeout, static_cast<int>(std::max<long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count())));
            pollfd pfd{m_master, POLLIN, 0};
            const int n = poll(&pfd, 1, timeout);
            // Runs before reading and whatever poll returned, so a timeout alone releases a
            // delayed reply.
            sendDue();
            if (n <= 0 || !(pfd.revents & POLLIN))
                continue;
            const ssize_t got = read(m_master, chunk, sizeof chunk);
            if (got <= 0)
                continue;
            buffer.insert(buffer.end(), chunk, chunk + got);
            while (buffer.size() >= 3) {
                // Bytes before a 0x01 frame marker are dropped one at a time to regain frame
                // alignment.
                if (buffer[0] != 0x01) {
                    buffer.erase(buffer.begin());
                    continue;
                }
                // The length counts everything after the marker, so a frame spans 1 + length
                // bytes. An incomplete frame stays buffered until more input arrives.
                const size_t length = buffer[1] | (buffer[2] << 8);
                if (buffer.size() < 1 + length)
                    break;
                // Byte 4 is the service, byte 5 the client id, and the SDU starts at byte 6.
                // Frames too short for that header are dropped unanswered.
                if (length >= 5)
                    handle(buffer[4], buffer[5], buffer.data() + 6, length - 5);
                buffer.erase(buffer.begin(), buffer.begin() + 1 + static_cast<long>(length));
            }
        }
    }

private:
    // The autoconnect setting and its dialling outlive a reload (the signal
    // may change every few seconds) unless the new scenario changes them.
    void reload(ModemScenario next)
    {
        // Comparing only these two fields keeps a dial in progress across reloads that change
        // other values.
        if (next.autoconnectStatus != m_scenario.autoconnectStatus ||
            next.connectAfterAutoconnectSeconds != m_scenario.connectAfterAutoconnectSeconds)
            m_autoconnect = autoconnectOf(next);
        m_scenario = std::move(next);
    }

    // A message can be named by its text key or by its numeric id key, such as "NAS.0x0020".
    bool listed(const std::set<std::string>& names, const std::string& key, const std::string& idKey) const
    {
        return names.count(key) || names.count(idKey);
    }
    // Tries the text key first and falls back to the id key, returning map.end() when neither is
    // present.
    template <typename Map>
    auto find(const Map& map, const std::string& key, const std::string& idKey) const
    {
        auto it = map.find(key);
        return it != map.end() ? it : map.find(idKey);
    }

    // TLVs become an object keyed by decimal type with hex values, and a repeated type keeps its
    // last value. Parsing stops at a TLV that overruns the request. Each line is flushed so a test
    // can read it at once.
    void logRequest(uint8_t service, uint8_t cid, uint16_t msg, const uint8_t* tlvs, size_t n)
    {
        nlohmann::json line;
        line["service"] = serviceName(service);
        line["message"] = messageName(service, msg);
        line["cid"] = cid;
        nlohmann::json t = nlohmann::json::object();
        for (size_t i = 0; i + 3 <= n;) {
            const size_t len = tlvs[i + 1] | (tlvs[i + 2] << 8);
            if (i + 3 + len > n)
                break;
            t[std::to_string(tlvs[i])] = hex(tlvs + i + 3, len);
            i += 3 + len;
        }
        line["tlvs"] = t;
        m_log << line.dump() << '\n';
        m_log.flush();
    }

    void handle(uint8_t service, uint8_t cid, const uint8_t* sdu, size_t n)
    {
        // Service 0 has a one-byte transaction id, so its header is 6 bytes against 7 for other
        // services; shorter SDUs are ignored without a log line.
        if (service == 0) {
            if (n < 6)
                return;
            const uint8_t tid = sdu[1];
            const uint16_t msg = sdu[2] | (sdu[3] << 8);
            // The TLV length is clamped to what arrived, so an overstated length cannot read past
            // the SDU.
            const size_t len = std::min<size_t>(sdu[4] | (sdu[5] << 8), n - 6);
            logRequest(0, 0, msg, sdu + 6, len);
            char idKey[32];
            std::snprintf(idKey, sizeof idKey, "CTL.0x%04x", msg);
            // A control service that never answers: named whole or by message.
            if (m_scenario.silent.count("CTL") || listed(m_scenario.silent, "CTL." + messageName(0, msg), idKey))
                return;
            Bytes body = ctlBody(msg, sdu + 6, len);
            // Echoes the request's transaction id and message id so the client can match the
            // reply.
            Bytes out{0x01, tid};
            put16(out, msg);
            put16(out, static_cast<unsigned>(body.size()));
            out.insert(out.end(), body.begin(), body.end());
            send(0, 0, out, 0);
            return;
        }
        if (n < 7)
            return;
        const uint16_t tid = sdu[1] | (sdu[2] << 8);
        const uint16_t msg = sdu[3] | (sdu[4] << 8);
        const size_t len = std::min<size_t>(sdu[5] | (sdu[6] << 8), n - 7);
        logRequest(service, cid, msg, sdu + 7, len);
        const std::string key = serviceName(service) + "." + messageName(service, msg);
        char idKey[32];
        std::snprintf(idKey, sizeof idKey, "%s.0x%04x", serviceName(service).c_str(), msg);
        // A silent entry "*" mutes every service except 0, which has its own switch above.
        if (m_scenario.silent.count("*") || listed(m_scenario.silent, key, idKey))
            return;
        Bytes body;
        // A scenario error makes the reply a failed result TLV alone, and the request's setting is
        // not taken.
        if (auto e = find(m_scenario.errors, key, idKey); e != m_scenario.errors.end())
            putTlv(body, 0x02, result(e->second));
        else {
            // Settings are taken only from requests that get a success result.
            takeSetting(service, msg, sdu + 7, len);
            putTlv(body, 0x02, result(0));
            // Scenario TLVs follow the success result as given and replace the built-in reply
            // entirely.
            if (auto r = find(m_scenario.replies, key, idKey); r != m_scenario.replies.end())
                for (const Tlv& t : r->second)
                    putTlv(body, t.type, t.value);
            else
                defaultReply(service, msg, body);
        }
        Bytes out{0x02};
        put16(out, tid);
        put16(out, msg);
        put16(out, static_cast<unsigned>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        const auto d = find(m_scenario.delayMs, key, idKey);
        // A delay holds this reply back without blocking replies to later requests.
        send(service, cid, out, d != m_scenario.delayMs.end() ? d->second : 0);
    }

    Bytes ctlBody(uint16_t msg, const uint8_t* tlvs, size_t n)
    {
        Bytes body;
        // The request's first TLV (type 1) holds the service, then a client id.
        const uint8_t svc = n >= 4 ? tlvs[3] : 0;
        if (msg == 0x0022) {
            if (m_scenario.refuse.count(serviceName(svc))) {
                putTlv(body, 0x02, result(0x0005));  // client ids exhausted
                return body;
            }
            // Client ids cycle 1..254 per service: each service starts at 1, and after 254 the
            // next id is 1 again.
            uint8_t& last = m_nextCid[svc];
            last = static_cast<uint8_t>(last % 254 + 1);
            putTlv(body, 0x02, result(0));
            putTlv(body, 0x01, {svc, last});
        } else if (msg == 0x0023) {
            putTlv(body, 0x02, result(0));
            // Answers with the service and the request's client id byte, 0 when absent; m_nextCid
            // is left as it is.
            putTlv(body, 0x01, {svc, n >= 5 ? tlvs[4] : uint8_t(0)});
        } else if (msg == 0x0021) {
            putTlv(body, 0x02, result(0));
            Bytes list{1, 0};
            put16(list, 1);
            put16(list, 5);
            putTlv(body, 0x01, list);
        } else
            putTlv(body, 0x02, result(0));
        return body;
    }

    // A setting the modem keeps from an accepted request.
    void takeSetting(uint8_t service, uint16_t msg, const uint8_t* tlvs, size_t n)
    {
        // Every other request leaves the settings alone, as does a status TLV that is missing or
        // empty.
        if (service != 1 || msg != 0x0051)
            return;
        // WDS Set Autoconnect Settings: TLV 1 holds the status.
        if (const auto status = tlvValue(tlvs, n, 0x01); status && !status->empty())
            m_autoconnect.setStatus(status->front(), Clock::now());
    }

    // Requests not matched here get only the success result TLV already in the body.
    void defaultReply(uint8_t service, uint16_t msg, Bytes& body)
    {
        const ModemScenario& s = m_scenario;
        if (service == 2 && msg == 0x0025 && s.imei)
            putTlv(body, 0x11, Bytes(s.imei->begin(), s.imei->end()));
        else if (service == 1 && msg == 0x0022) {
            // Once autoconnect has connected, the reported connection is 2 whatever the scenario
            // says; before that the scenario's value goes out.
            const int connection = m_autoconnect.connected(Clock::now()) ? 2 : s.connection;
            putTlv(body, 0x01, {static_cast<uint8_t>(connection)});
        } else if (service == 1 && msg == 0x0034) {
            // The stored status makes a set visible in the next read, while roaming always comes
            // from the scenario.
            putTlv(body, 0x01, {static_cast<uint8_t>(m_autoconnect.status())});
            putTlv(body, 0x10, {static_cast<uint8_t>(s.autoconnectRoaming)});
        } else if (service == 11 && msg == 0x002F) {
            Bytes v;
            for (int i = 0; i < 4; ++i)
                put16(v, 0xFFFF);
            // Card count, then one 6-byte record per scenario SIM: its state and upin followed by
            // fixed bytes.
            v.push_back(static_cast<uint8_t>(s.sims.size()));
            for (const auto& [state, upin] : s.sims)
                v.insert(v.end(), {state, upin, 3, 10, 0, 0});
            putTlv(body, 0x10, v);
        } else if (service == 3 && msg == 0x0024) {
            // Registration value, three fixed bytes, then the scenario's radio interfaces with
            // their count.
            Bytes v{static_cast<uint8_t>(s.registration), 1, 1, 2, static_cast<uint8_t>(s.radioInterfaces.size())};
            v.insert(v.end(), s.radioInterfaces.begin(), s.radioInterfaces.end());
            putTlv(body, 0x01, v);
        } else if (service == 3 && msg == 0x0020)
            putTlv(body, 0x01, {static_cast<uint8_t>(s.signalStrength), static_cast<uint8_t>(s.signalRadio)});
    }

    void send(uint8_t service, uint8_t cid, const Bytes& sdu, int delayMs)
    {
        Bytes frame{0x01};
        // The length covers everything after the marker: 5 header bytes plus the SDU.
        put16(frame, static_cast<unsigned>(5 + sdu.size()));
        frame.insert(frame.end(), {0x80, service, cid});
        frame.insert(frame.end(), sdu.begin(), sdu.end());
        if (delayMs > 0) {
            m_later.push_back({Clock::now() + std::chrono::milliseconds(delayMs), frame});
            return;
        }
        writeAll(frame);
    }

    void sendDue()
    {
        const auto now = Clock::now();
        // Due replies go out in queue order; erase returns the next element, so the loop keeps its
        // place.
        for (auto it = m_later.begin(); it != m_later.end();) {
            if (it->due <= now) {
                writeAll(it->frame);
                it = m_later.erase(it);
            } else
                ++it;
        }
    }

    // Retries after EINTR and carries on after partial writes. Any other error, or a write of zero
    // bytes, drops the rest of the frame.
    void writeAll(const Bytes& frame)
    {
        size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = write(m_master, frame.data() + done, frame.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    ModemScenario m_scenario;
    AutoconnectState m_autoconnect;
    std::ofstream m_log;
    int m_master = -1;
    int m_slave = -1;  // held open, so the master never sees a hang-up between users
    std::string m_path;
    std::string m_scenarioPath;
    // Last client id given, indexed by service number; 0 means none yet.
    uint8_t m_nextCid[256] = {};
    std::vector<Pending> m_later;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string scenarioPath, logPath = "/dev/null";
    // Options come in pairs: unknown ones are skipped along with their value, and a lone trailing
    // option is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--scenario")
            scenarioPath = argv[i + 1];
        else if (opt == "--log")
            logPath = argv[i + 1];
    }
    struct sigaction sa {};
    // Captureless lambdas convert to plain function pointers, which sa_handler needs.
    sa.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction reload {};
    reload.sa_handler = [](int) { g_reload = 1; };
    sigaction(SIGHUP, &reload, nullptr);
    // A write after the other side has gone then returns an error rather than ending the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        // Without --scenario the modem runs on a default scenario, and SIGHUP then only prints
        // "reloaded".
        FakeModem modem(scenarioPath.empty() ? ModemScenario{} : ModemScenario::load(scenarioPath), logPath);
        modem.reloadFrom(scenarioPath);
        // endl flushes the path line before serving starts, so a test reading standard output can
        // open the device.
        std::cout << modem.path() << std::endl;
        modem.serve();
    } catch (const std::exception& e) {
        std::cerr << "tarvex-fake-qmi-modem: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
