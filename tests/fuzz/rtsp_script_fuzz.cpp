// Arbitrary camera URLs through the RTSP restreamer script builder: each is
// refused (control characters) or comes back unchanged from the script's
// shell word, with the rest of the script exactly the template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/restreamer_scripts.h"

namespace {

const std::string kHead = "#!/bin/sh\nset -eux\n/usr/bin/ffmpeg -nostdin -i ";
const std::string kTail =
    " -an -c:v copy -sdp_file '/opt/tarvex/rtsp.sdp' -f rtp 'rtp://127.0.0.1:5000?pkt_size=1200&buffer_size=65535'\n"
    "echo 'STOP'\n";

// Reads one shell word made only of single-quoted parts and \' escapes, as
// sh would: false when anything else (an unquoted character) appears.
bool readQuotedWord(const std::string& text, std::size_t& pos, std::string& word)
{
    bool any = false;
    while (pos < text.size() && text[pos] != ' ') {
        if (text[pos] == '\'') {
            const auto close = text.find('\'', pos + 1);
            if (close == std::string::npos)
                return false;
            word.append(text, pos + 1, close - pos - 1);
            pos = close + 1;
        } else if (text.compare(pos, 2, "\\'") == 0) {
            word += '\'';
            pos += 2;
        } else {
            return false;
        }
        any = true;
    }
    return any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    const auto script = tarvex::media::rtspScript(url, "/opt/tarvex/rtsp.sdp",
                                                  "rtp://127.0.0.1:5000?pkt_size=1200&buffer_size=65535");
    if (tarvex::media::hasControlCharacter(url)) {
        if (script)
            std::abort();  // a line break or NUL would reach the shell
        return 0;
    }
    if (!script || script->compare(0, kHead.size(), kHead) != 0)
        std::abort();
    std::size_t pos = kHead.size();
    std::string word;
    if (!readQuotedWord(*script, pos, word) || word != url)
        std::abort();
    if (script->compare(pos, std::string::npos, kTail) != 0)
        std::abort();
    return 0;
}
