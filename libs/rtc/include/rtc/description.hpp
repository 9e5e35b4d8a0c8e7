#pragma once
// Session descriptions: the offer this layer makes (media sections built with
// Video, Audio and the data channels) and the answers it reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rtc {

class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

    class Media {
    public:
        Media(std::string type, std::string mid, Direction direction);
        virtual ~Media() = default;

        const std::string& type() const { return m_type; }
        const std::string& mid() const { return m_mid; }
        Direction direction() const { return m_direction; }

        // One a=ssrc line per given field: cname, msid (with the track id).
        void addSSRC(std::uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
        const std::vector<std::uint32_t>& ssrcs() const { return m_ssrcs; }

        struct RtpMap {
            int payloadType;
            std::string format;
            int clockRate;
            std::string encodingParameters;
            std::vector<std::string> fmtps;
            std::vector<std::string> rtcpFbs;
        };
        void addRtpMap(RtpMap map);
        const std::vector<RtpMap>& rtpMaps() const { return m_rtpMaps; }

        // The section's lines after "m=" and "c=", without transport lines.
        std::vector<std::string> attributeLines() const;

    private:
        std::string m_type;
        std::string m_mid;
        Direction m_direction;
        std::vector<std::uint32_t> m_ssrcs;
        std::vector<std::string> m_ssrcLines;
        std::optional<std::string> m_msid;
        std::vector<RtpMap> m_rtpMaps;
    };

    class Video : public Media {
    public:
        explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
        // H264 without a profile gets the common constrained-baseline,
        // packetization-mode 1 parameters, which browsers and aiortc need.
        void addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);
        void addH264Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
    };

    class Audio : public Media {
    public:
        explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
        void addAudioCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);
        void addOpusCodec(int payloadType, std::optional<std::string> profile = "minptime=10;useinbandfec=1");
    };

    // Parses a remote description. Throws std::invalid_argument when the text
    // is not SDP with at least one media section, or the type is unknown.
    Description(const std::string& sdp, Type type = Type::Unspec);
    Description(const std::string& sdp, std::string typeString);

    Type type() const { return m_type; }
    std::string typeString() const;

    std::optional<std::string> iceUfrag() const { return m_iceUfrag; }
    std::optional<std::string> icePwd() const { return m_icePwd; }
    std::optional<std::string> fingerprint() const { return m_fingerprint; }  // SHA-256, upper-case hex with colons
    std::optional<std::string> setup() const { return m_setup; }              // "active", "passive", "actpass"
    std::vector<std::string> candidates() const { return m_candidates; }       // "candidate:..." texts
    bool hasApplication() const { return m_hasApplication; }
    std::uint16_t sctpPort() const { return m_sctpPort; }
    std::size_t maxMessageSize() const { return m_maxMessageSize; }

    std::string generateSdp() const;
    operator std::string() const { return generateSdp(); }

    // The offer this layer builds (used by PeerConnection).
    struct LocalSession {
        std::string iceUfrag;
        std::string icePwd;
        std::string fingerprint;
        std::vector<std::shared_ptr<Media>> media;
        bool application = false;
        std::vector<std::string> candidates;  // "candidate:..." texts
        bool complete = false;                // gathering done: end-of-candidates
    };
    static Description makeOffer(const LocalSession& session);

private:
    Description() = default;
    void readSession(const nlohmann::json& parsed);

    Type m_type = Type::Unspec;
    std::string m_sdp;
    std::optional<std::string> m_iceUfrag, m_icePwd, m_fingerprint, m_setup;
    std::vector<std::string> m_candidates;
    bool m_hasApplication = false;
    std::uint16_t m_sctpPort = 5000;
    std::size_t m_maxMessageSize = 65536;
};

std::ostream& operator<<(std::ostream& out, Description::Type type);

}  // namespace rtc
