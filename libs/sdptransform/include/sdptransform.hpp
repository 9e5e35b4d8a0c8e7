#pragma once
// SDP (RFC 4566 and the WebRTC attributes) to JSON, in the structure that the
// sdp-transform family of parsers gives: session fields at the top, one entry
// per m= section in "media", lists ("rtp", "fmtp", "candidates", "ssrcs", ...)
// for repeatable attributes, and numbers where a field reads as a number.
// Unknown a= lines are kept under "invalid" as {"value": text}.

#include <string>

#include <nlohmann/json.hpp>

namespace sdptransform {

// Never throws on malformed SDP: lines that do not parse are skipped or kept
// under "invalid".
nlohmann::json parse(const std::string& sdp);

}  // namespace sdptransform
