/*
 * Parses SDP through sdptransform into JSON and pulls out the ICE credentials, DTLS setup,
 * fingerprint and SCTP settings. It keeps the original text, which generateSdp returns unchanged.
 * The Media, Video and Audio classes collect RTP maps and SSRC lines, and attributeLines renders
 * them. makeOffer writes a fresh offer from a LocalSession in a single pass and fills the returned
 * Description's fields directly rather than parsing that text back.
 */
#include "rtc/description.hpp"

#include <random>
#include <sstream>
#include <stdexcept>

#include "impl/sctp_limits.hpp"
#include "sdptransform.hpp"

namespace rtc {
namespace {

// Unknown, or any value not listed, maps to an empty string. attributeLines never emits a
// direction for Unknown.
const char* directionText(Description::Direction d)
{
    switch (d) {
    case Description::Direction::SendOnly:
        return "sendonly";
    case Description::Direction::RecvOnly:
        return "recvonly";
    case Description::Direction::SendRecv:
        return "sendrecv";
    case Description::Direction::Inactive:
        return "inactive";
    default:
        return "";
    }
}

const char* typeText(Description::Type type)
{
    switch (type) {
    case Description::Type::Offer:
        return "offer";
    case Description::Type::Answer:
        return "answer";
    case Description::Type::Pranswer:
        return "pranswer";
    case Description::Type::Rollback:
        return "rollback";
    default:
        return "unspec";
    }
}

// An empty string counts as Unspec, just like "unspec". Any other unrecognised text throws
// invalid_argument.
Description::Type typeFromString(const std::string& text)
{
    if (text == "offer")
        return Description::Type::Offer;
    if (text == "answer")
        return Description::Type::Answer;
    if (text == "pranswer")
        return Description::Type::Pranswer;
    if (text == "rollback")
        return Description::Type::Rollback;
    if (text.empty() || text == "unspec")
        return Description::Type::Unspec;
    throw std::invalid_argument("Unknown description type: " + text);
}

// Numbers are returned through dump(), so a numeric 5000 becomes "5000". A missing key, a
// non-object or any other value type gives nullopt.
std::optional<std::string> textOf(const nlohmann::json& object, const char* key)
{
    if (object.is_object() && object.contains(key)) {
        const auto& v = object[key];
        if (v.is_string())
            return v.get<std::string>();
        if (v.is_number())
            return v.dump();
    }
    return std::nullopt;
}

// Only lowercase a to f are raised, which covers hex digits: "ab:0f" becomes "AB:0F", while colons
// and letters g to z are left as they are.
std::string upper(std::string s)
{
    for (auto& c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : m_type(std::move(type)), m_mid(std::move(mid)), m_direction(direction)
{
}

// Every SSRC is recorded, but a cname line appears only when a name is given. The msid line pairs
// the msid with the trackId, or with the msid itself when there is none: msid "s" alone gives "s
// s". The last msid added is the one attributeLines emits as a=msid.
void Description::Media::addSSRC(std::uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid,
                                 std::optional<std::string> trackId)
{
    m_ssrcs.push_back(ssrc);
    const std::string prefix = "ssrc:" + std::to_string(ssrc) + " ";
    if (name)
        m_ssrcLines.push_back(prefix + "cname:" + *name);
    if (msid) {
        const std::string value = *msid + " " + trackId.value_or(*msid);
        m_ssrcLines.push_back(prefix + "msid:" + value);
        m_msid = value;
    }
}

void Description::Media::addRtpMap(RtpMap map)
{
    m_rtpMaps.push_back(std::move(map));
}

// Order: mid, direction, msid, rtcp-mux and rtcp-rsize (skipped for application sections), then
// for each map its rtpmap, rtcp-fb and fmtp lines, then the SSRC lines. Lines carry no CRLF;
// makeOffer appends it.
std::vector<std::string> Description::Media::attributeLines() const
{
    std::vector<std::string> lines;
    lines.push_back(std::string("a=mid:") + m_mid);
    if (m_direction != Direction::Unknown)
        lines.push_back(std::string("a=") + directionText(m_direction));
    if (m_msid)
        lines.push_back("a=msid:" + *m_msid);
    if (m_type != "application") {
        lines.push_back("a=rtcp-mux");
        lines.push_back("a=rtcp-rsize");
    }
    for (const auto& map : m_rtpMaps) {
        const auto pt = std::to_string(map.payloadType);
        // For example, payload 111 with opus, 48000 and "2" gives "a=rtpmap:111 opus/48000/2".
        // Empty encoding parameters drop the trailing slash.
        lines.push_back("a=rtpmap:" + pt + " " + map.format + "/" + std::to_string(map.clockRate) +
                        (map.encodingParameters.empty() ? "" : "/" + map.encodingParameters));
        for (const auto& fb : map.rtcpFbs)
            lines.push_back("a=rtcp-fb:" + pt + " " + fb);
        for (const auto& fmtp : map.fmtps)
            lines.push_back("a=fmtp:" + pt + " " + fmtp);
    }
    for (const auto& line : m_ssrcLines)
        lines.push_back("a=" + line);
    return lines;
}

Description::Video::Video(std::string mid, Direction direction) : Media("video", std::move(mid), direction) {}

void Description::Video::addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile)
{
    // Video uses a 90000 clock with nack and nack pli feedback. The default H264 fmtp is added
    // only when no profile is passed.
    RtpMap map{payloadType, codec, 90000, "", {}, {"nack", "nack pli"}};
    if (profile)
        map.fmtps.push_back(*profile);
    else if (codec == "H264")
        map.fmtps.push_back("profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile)
{
    addVideoCodec(payloadType, "H264", std::move(profile));
}

Description::Audio::Audio(std::string mid, Direction direction) : Media("audio", std::move(mid), direction) {}

void Description::Audio::addAudioCodec(int payloadType, std::string codec, std::optional<std::string> profile)
{
    // The channel count "2" is set only for opus; other audio codecs leave encoding parameters
    // empty.
    RtpMap map{payloadType, codec, 48000, codec == "opus" ? "2" : "", {}, {}};
    if (profile)
        map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile)
{
    addAudioCodec(payloadType, "opus", std::move(profile));
}

Description::Description(const std::string& sdp, std::string typeString)
    : Description(sdp, typeFromString(typeString))
{
}

// JSON errors during parsing are rethrown as invalid_argument, while invalid_argument thrown by
// readSession passes through as it is.
Description::Description(const std::string& sdp, Type type) : m_type(type), m_sdp(sdp)
{
    try {
        readSession(sdptransform::parse(sdp));
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("Invalid SDP: ") + e.what());
    }
    // Candidates are read from the text itself: each line as written.
    std::istringstream in(sdp);
    std::string line;
    // A trailing CR is stripped and the leading "a=" dropped, so candidates are stored as
    // "candidate:...".
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0)
            m_candidates.push_back(line.substr(2));
    }
}

void Description::readSession(const nlohmann::json& parsed)
{
    // at() throws a JSON exception when "media" is absent, and the constructor turns it into
    // invalid_argument.
    const auto& media = parsed.at("media");
    if (!parsed.contains("version") || media.empty())
        throw std::invalid_argument("Invalid SDP: no media section");
    m_iceUfrag = textOf(parsed, "iceUfrag");
    m_icePwd = textOf(parsed, "icePwd");
    m_setup = textOf(parsed, "setup");
    if (parsed.contains("fingerprint"))
        m_fingerprint = textOf(parsed["fingerprint"], "hash");
    // Session-level values take priority. Media sections only fill the gaps, and the first section
    // that has a value wins.
    for (const auto& m : media) {
        if (!m_iceUfrag)
            m_iceUfrag = textOf(m, "iceUfrag");
        if (!m_icePwd)
            m_icePwd = textOf(m, "icePwd");
        if (!m_setup)
            m_setup = textOf(m, "setup");
        if (!m_fingerprint && m.contains("fingerprint"))
            m_fingerprint = textOf(m["fingerprint"], "hash");
        // An application section with port 0 is skipped. A missing port defaults to 1, so such a
        // section still counts.
        if (m.value("type", "") == "application" && m.value("port", 1) != 0) {
            m_hasApplication = true;
            // sctp-port takes precedence over the older sctpmap number.
            if (m.contains("sctpPort") && m["sctpPort"].is_number_unsigned())
                m_sctpPort = static_cast<std::uint16_t>(m["sctpPort"].get<unsigned>());
            else if (m.contains("sctpmap") && m["sctpmap"].is_object() && m["sctpmap"].contains("sctpmapNumber") &&
                     m["sctpmap"]["sctpmapNumber"].is_number_unsigned())
                m_sctpPort = static_cast<std::uint16_t>(m["sctpmap"]["sctpmapNumber"].get<unsigned>());
            if (m.contains("maxMessageSize") && m["maxMessageSize"].is_number_unsigned())
                m_maxMessageSize = m["maxMessageSize"].get<std::size_t>();
        }
    }
    // Uppercasing the hex digits here lets the value be compared with sha256Fingerprint output in
    // the same case.
    if (m_fingerprint)
        m_fingerprint = upper(*m_fingerprint);
}

std::string Description::typeString() const
{
    return typeText(m_type);
}

std::string Description::generateSdp() const
{
    // The stored text is returned, not rebuilt from the parsed fields.
    return m_sdp;
}

Description Description::makeOffer(const LocalSession& session)
{
    // Seeded once per process, so every offer shares one session id. The shift keeps it below
    // 2^62, within the signed 64-bit range.
    static std::mt19937_64 random{std::random_device{}()};
    static const std::uint64_t sessionId = random() >> 2;

    // The mids follow the same order as the m= sections written below, with "data" last.
    std::vector<std::string> mids;
    for (const auto& m : session.media)
        mids.push_back(m->mid());
    if (session.application)
        mids.push_back("data");

    std::string defaultAddress = "0.0.0.0";
    std::string defaultPort = "9";
    if (!session.candidates.empty()) {
        // candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
        std::istringstream in(session.candidates.front());
        std::string foundation, component, transport, priority;
        in >> foundation >> component >> transport >> priority >> defaultAddress >> defaultPort;
    }
    // Any colon in the address marks it as IPv6.
    const std::string ipVersion = defaultAddress.find(':') != std::string::npos ? "IP6" : "IP4";

    std::ostringstream out;
    out << "v=0\r\n";
    out << "o=rtc " << sessionId << " 0 IN IP4 127.0.0.1\r\n";
    out << "s=-\r\n";
    out << "t=0 0\r\n";
    out << "a=group:BUNDLE";
    for (const auto& mid : mids)
        out << " " << mid;
    out << "\r\n";
    out << "a=msid-semantic:WMS *\r\n";

    // Candidates are written only under the first section. Every section still repeats the
    // credentials, the fingerprint, setup actpass and, when gathering is complete,
    // end-of-candidates.
    bool first = true;
    auto transportLines = [&] {
        out << "c=IN " << ipVersion << " " << defaultAddress << "\r\n";
        out << "a=ice-ufrag:" << session.iceUfrag << "\r\n";
        out << "a=ice-pwd:" << session.icePwd << "\r\n";
        out << "a=fingerprint:sha-256 " << session.fingerprint << "\r\n";
        out << "a=setup:actpass\r\n";
        if (first)
            for (const auto& c : session.candidates)
                out << "a=" << c << "\r\n";
        if (session.complete)
            out << "a=end-of-candidates\r\n";
        first = false;
    };
    for (const auto& m : session.media) {
        // Payload types are listed in rtpMaps order, which is also the order attributeLines uses.
        out << "m=" << m->type() << " " << defaultPort << " UDP/TLS/RTP/SAVPF";
        for (const auto& map : m->rtpMaps())
            out << " " << map.payloadType;
        out << "\r\n";
        transportLines();
        for (const auto& line : m->attributeLines())
            out << line << "\r\n";
    }
    if (session.application) {
        out << "m=application " << defaultPort << " UDP/DTLS/SCTP webrtc-datachannel\r\n";
        transportLines();
        out << "a=mid:data\r\n";
        // The SCTP port is always 5000 here, whatever the remote side announced.
        out << "a=sctp-port:5000\r\n";
        out << "a=max-message-size:" << impl::kLocalMaxMessageSize << "\r\n";
    }
    // The SCTP port and maximum message size are not set, so they keep the values a
    // default-constructed Description has.
    Description d;
    d.m_type = Type::Offer;
    d.m_sdp = out.str();
    d.m_iceUfrag = session.iceUfrag;
    d.m_icePwd = session.icePwd;
    d.m_fingerprint = session.fingerprint;
    d.m_setup = "actpass";
    d.m_candidates = session.candidates;
    d.m_hasApplication = session.application;
    return d;
}

std::ostream& operator<<(std::ostream& out, Description::Type type)
{
    return out << typeText(type);
}

}  // namespace rtc
