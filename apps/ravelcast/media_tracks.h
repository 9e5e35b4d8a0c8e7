#pragma once
// The viewers' send-only media tracks. Video carries the camera's RTP
// packets unchanged but for the SSRC, with the codec the stream description
// names; audio packetises Opus frames. Both chains end in a sender-report
// handler and a retransmission responder keeping the last 512 packets.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

class Client;

// Reads the first "rtp" entry of the video section strictly ("payload",
// "codec", "rate"): a malformed section throws the JSON library's error
// before anything is added to the client.
void addVideoTrack(const std::shared_ptr<Client>& client, const nlohmann::json& videoSection, int ssrc,
                   const std::string& trackId, const std::string& streamId, std::function<void()> onOpen);

void addAudioTrack(const std::shared_ptr<Client>& client, int payloadType, int ssrc, const std::string& trackId,
                   const std::string& streamId, std::function<void()> onOpen);
