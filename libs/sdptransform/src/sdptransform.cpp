/*
 * Turns SDP text into JSON by splitting it into lines and, for each "x=" line, picking the first
 * grammar rule of that letter whose pattern matches, then storing its captured fields at the
 * current location. The location is the session object until the first m= line and then the newest
 * entry of the media array, so attributes after an m= line belong to that section. The rules sit
 * in a static table whose patterns are compiled once into LinePatterns. numberOrText decides for
 * each field whether its JSON value is a number or a string.
 */
#include "sdptransform.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "line_pattern.hpp"

namespace sdptransform {
namespace {

using nlohmann::json;

// One grammar rule: a line of type `letter` whose content matches `pattern`
// sets `name` (a value, or an object of `names` when there are any), or
// appends an object of `names` to the list `name` when `push` is set.
struct Rule {
    char letter;
    // Null only for the m= rule, whose fields go straight onto the new media object.
    const char* name;
    const char* pattern;
    std::vector<const char*> names;
    bool push = false;
};

// The order matters: the first rule of a letter that matches wins, so the
// narrower patterns (rtcp-fb trr-int) come before the wider ones.
const std::vector<Rule>& rules()
{
    // Patterns without '^' may match anywhere in the content, because search finds the first match
    // rather than requiring the whole line. The last 'a' rule, "(.*)", accepts any text, so every
    // a= line no earlier rule claims is appended under "invalid".
    static const std::vector<Rule> table = {
        {'v', "version", R"(^(\d*)$)", {}},
        {'o', "origin", R"(^(\S*) (\d*) (\d*) (\S*) IP(\d) (\S*))",
         {"username", "sessionId", "sessionVersion", "netType", "ipVer", "address"}},
        {'s', "name", "(.*)", {}},
        {'i', "description", "(.*)", {}},
        {'u', "uri", "(.*)", {}},
        {'e', "email", "(.*)", {}},
        {'p', "phone", "(.*)", {}},
        {'z', "timezones", "(.*)", {}},
        {'r', "repeats", "(.*)", {}},
        {'t', "timing", R"(^(\d*) (\d*))", {"start", "stop"}},
        {'c', "connection", R"(^IN IP(\d) (\S*))", {"version", "ip"}},
        {'b', "bandwidth", R"(^(TIAS|AS|CT|RR|RS):(\d*))", {"type", "limit"}, true},
        {'m', nullptr, R"(^(\w*) (\d*) ([\w/]*)(?: (.*))?)", {"type", "port", "protocol", "payloads"}},

        {'a', "rtp", R"(^rtpmap:(\d*) ([\w\-.]*)(?:\s*\/(\d*)(?:\s*\/(\S*))?)?)",
         {"payload", "codec", "rate", "encoding"}, true},
        {'a', "fmtp", R"(^fmtp:(\d*) ([\S ]*))", {"payload", "config"}, true},
        {'a', "control", "^control:(.*)", {}},
        {'a', "rtcp", R"(^rtcp:(\d*)(?: (\S*) IP(\d) (\S*))?)", {"port", "netType", "ipVer", "address"}},
        {'a', "rtcpFbTrrInt", R"(^rtcp-fb:(\*|\d*) trr-int (\d*))", {"payload", "value"}, true},
        {'a', "rtcpFb", R"(^rtcp-fb:(\*|\d*) ([\w\-_]*)(?: ([\w\-_]*))?)", {"payload", "type", "subtype"}, true},
        {'a', "ext", R"(^extmap:(\d+)(?:\/(\w+))?(?: (urn:ietf:params:rtp-hdrext:encrypt))? (\S*)(?: (\S*))?)",
         {"value", "direction", "encrypt-uri", "uri", "config"}, true},
        {'a', "extmapAllowMixed", "^(extmap-allow-mixed)", {}},
        {'a', "crypto", R"(^crypto:(\d*) ([\w_]*) (\S*)(?: (\S*))?)", {"id", "suite", "config", "sessionConfig"},
         true},
        {'a', "setup", R"(^setup:(\w*))", {}},
        {'a', "connectionType", "^connection:(new|existing)", {}},
        {'a', "mid", R"(^mid:([^\s]*))", {}},
        {'a', "msid", R"(^msid:(\S*)(?: (\S*))?)", {"id", "appdata"}, true},
        {'a', "ptime", R"(^ptime:(\d*(?:\.\d*)*))", {}},
        {'a', "maxptime", R"(^maxptime:(\d*(?:\.\d*)*))", {}},
        {'a', "direction", "^(sendrecv|recvonly|sendonly|inactive)", {}},
        {'a', "icelite", "^(ice-lite)", {}},
        {'a', "iceUfrag", R"(^ice-ufrag:(\S*))", {}},
        {'a', "icePwd", R"(^ice-pwd:(\S*))", {}},
        {'a', "fingerprint", R"(^fingerprint:(\S*) (\S*))", {"type", "hash"}},
        {'a', "candidates",
         R"(^candidate:(\S*) (\d*) (\S*) (\d*) (\S*) (\d*) typ (\S*)(?: raddr (\S*) rport (\d*))?(?: tcptype (\S*))?(?: generation (\d*))?(?: network-id (\d*))?(?: network-cost (\d*))?)",
         {"foundation", "component", "transport", "priority", "ip", "port", "type", "raddr", "rport", "tcptype",
          "generation", "network-id", "network-cost"},
         true},
        {'a', "endOfCandidates", "^(end-of-candidates)", {}},
        {'a', "remoteCandidates", "^remote-candidates:(.*)", {}},
        {'a', "iceOptions", R"(^ice-options:(\S*))", {}},
        {'a', "ssrcs", R"(^ssrc:(\d*) ([\w_-]*)(?::(.*))?)", {"id", "attribute", "value"}, true},
        {'a', "ssrcGroups", R"(^ssrc-group:([\x21\x23\x24\x25\x26\x27\x2A\x2B\x2D\x2E\w]*) (.*))",
         {"semantics", "ssrcs"}, true},
        {'a', "msidSemantic", R"(^msid-semantic:\s?(\w*) (\S*))", {"semantic", "token"}},
        {'a', "groups", R"(^group:(\w*) (.*))", {"type", "mids"}, true},
        {'a', "rtcpMux", "^(rtcp-mux)", {}},
        {'a', "rtcpRsize", "^(rtcp-rsize)", {}},
        {'a', "sctpmap", R"(^sctpmap:([\w_/]*) (\S*)(?: (\S*))?)", {"sctpmapNumber", "app", "maxMessageSize"}},
        {'a', "xGoogleFlag", R"(^x-google-flag:([^\s]*))", {}},
        {'a', "rids", R"(^rid:([\d\w]+) (\w+)(?: ([\S ]*))?)", {"id", "direction", "params"}, true},
        {'a', "simulcast", R"(^simulcast:(send|recv) ([a-zA-Z0-9\-_~;,]+)(?:\s?(send|recv) ([a-zA-Z0-9\-_~;,]+))?$)",
         {"dir1", "list1", "dir2", "list2"}},
        {'a', "framerate", R"(^framerate:(\d+(?:$|\.\d+)))", {}},
        {'a', "bundleOnly", "^(bundle-only)", {}},
        {'a', "label", "^label:(.+)", {}},
        {'a', "sctpPort", R"(^sctp-port:(\d+)$)", {}},
        {'a', "maxMessageSize", R"(^max-message-size:(\d+)$)", {}},
        {'a', "tsRefClocks", R"(^ts-refclk:([^\s=]*)(?:=(\S*))?)", {"clksrc", "clksrcExt"}, true},
        {'a', "mediaClk", R"(^mediaclk:(?:id=(\S*))? *([^\s=]*)(?:=(\S*))?(?: *rate=(\d+)\/(\d+))?)",
         {"id", "mediaClockName", "mediaClockValue", "rateNumerator", "rateDenominator"}},
        {'a', "keywords", "^keywds:(.+)$", {}},
        {'a', "content", "^content:(.+)", {}},
        // Anything else is kept as it stands.
        {'a', "invalid", "(.*)", {"value"}, true},
    };
    return table;
}

struct CompiledRule {
    // Points into the static table from rules(), which lives for the whole program.
    const Rule* rule;
    LinePattern pattern;
};

const std::vector<CompiledRule>& compiled()
{
    // Built on first use, in table order, which the first-match-wins loop in parse relies on. A
    // pattern outside LinePattern's syntax would throw std::invalid_argument here.
    static const std::vector<CompiledRule> table = [] {
        std::vector<CompiledRule> out;
        for (const auto& r : rules())
            out.push_back({&r, LinePattern(r.pattern)});
        return out;
    }();
    return table;
}

// A field becomes a number when the text is exactly how that number is
// written back (so "96" is a number, "096", "1e3" and long session ids that
// would lose digits stay text).
json numberOrText(const std::string& text)
{
    // Accepts only canonical decimal text: no '+', no leading zeros and no fraction ending in 0.
    // "96" and "0.5" pass; "096" and "1.50" fail.
    static const LinePattern numeric(R"(^-?(0|[1-9]\d*)(\.\d*[1-9])?$)");
    if (text.empty() || text.size() > 40 || !numeric.matchesWhole(text))
        return text;
    double value = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    if (std::from_chars(first, last, value).ec != std::errc() || !std::isfinite(value))
        return text;
    char buffer[64];
    // to_chars in fixed format without a precision prints the shortest digits that read back as
    // the same double. Comparing them with the input rejects values a double cannot hold exactly:
    // "9007199254740993" reads as 9007199254740992 and stays text.
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (written.ec != std::errc())
        return text;
    std::string_view shortest(buffer, static_cast<std::size_t>(written.ptr - buffer));
    // Negative zero prints as "-0" but is compared as "0", so the text "-0" never comes back equal
    // and stays a string.
    if (shortest == "-0")
        shortest = "0";
    if (shortest != text)
        return text;
    // Whole numbers are returned as integers, signed when negative, and as the double only if
    // integer parsing fails.
    if (text.find('.') == std::string::npos) {
        if (text[0] == '-') {
            long long i = 0;
            if (std::from_chars(first, last, i).ec == std::errc())
                return i;
        } else {
            unsigned long long u = 0;
            if (std::from_chars(first, last, u).ec == std::errc())
                return u;
        }
    }
    return value;
}

void attach(const LinePattern::Groups& match, json& target, const Rule& rule)
{
    // A rule without names stores capture 1 under its own name. Otherwise capture i + 1 goes to
    // names[i], and groups that took no part are skipped, so optional fields are absent rather
    // than null.
    if (rule.names.empty()) {
        if (match.size() > 1 && match[1])
            target[rule.name] = numberOrText(std::string(*match[1]));
        return;
    }
    for (std::size_t i = 0; i < rule.names.size() && i + 1 < match.size(); ++i)
        if (match[i + 1])
            target[rule.names[i]] = numberOrText(std::string(*match[i + 1]));
}

// A push rule appends a new object to the array at name, creating the array on first use. A named
// rule with names fills the object at name, and a repeated line overwrites the fields it shares
// with the earlier one. Any other rule writes onto location itself. "a=rtpmap:111 opus/48000/2"
// appends {"payload":111,"codec":"opus","rate":48000,"encoding":2} to rtp.
void apply(const Rule& rule, const LinePattern::Groups& match, json& location)
{
    if (rule.push) {
        json entry = json::object();
        attach(match, entry, rule);
        auto& list = location[rule.name];
        if (!list.is_array())
            list = json::array();
        list.push_back(std::move(entry));
        return;
    }
    if (rule.name && !rule.names.empty()) {
        auto& object = location[rule.name];
        if (!object.is_object())
            object = json::object();
        attach(match, object, rule);
        return;
    }
    attach(match, location, rule);
}

// Splits at "\r\n", a lone '\r' or a lone '\n'. Empty pieces are kept, including a final one after
// a trailing break: "v=0\r\n" gives "v=0" and "", and parse drops the empty one.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    return lines;
}

}  // namespace

nlohmann::json parse(const std::string& sdp)
{
    json session = json::object();
    json media = json::array();
    json* location = &session;

    for (const auto& line : splitLines(sdp)) {
        // Only lines of the form "x=" with a lowercase x are read. Blank lines, uppercase letters
        // and anything else are skipped.
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            continue;
        const char letter = line[0];
        const std::string content = line.substr(2);
        // Each m= line opens a media entry with empty rtp and fmtp arrays. location is re-pointed
        // right after the push_back because growing media can move earlier entries.
        if (letter == 'm') {
            media.push_back(json{{"rtp", json::array()}, {"fmtp", json::array()}});
            location = &media.back();
        }
        // Rules are tried in table order and the first match wins. A letter with no rule, such as
        // k=, matches nothing and the line is dropped. An m= line whose rule fails still leaves
        // its media entry.
        for (const auto& c : compiled()) {
            if (c.rule->letter != letter)
                continue;
            LinePattern::Groups match;
            if (!c.pattern.search(content, match))
                continue;
            apply(*c.rule, match, *location);
            break;
        }
    }
    // media is set last, so it is present in every result, even when empty.
    session["media"] = std::move(media);
    return session;
}

}  // namespace sdptransform
