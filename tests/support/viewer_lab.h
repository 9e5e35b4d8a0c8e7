#pragma once
// What a test of the streamer needs around an aiortc viewer: a veth pair to
// a network namespace of the viewer's own (aiortc skips loopback candidates),
// loopback UDP ends for the flight link, and Opus sample files.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace testsupport {

// Our end of a veth pair, 10.77.0.1/24 on rv0; rv1 waits for the viewer.
void makeViewerVeth();
// Moves rv1 into the network namespace of `pid` (once it has its own) as
// 10.77.0.2/24.
void moveVethIntoViewer(pid_t pid);
// A UDP socket bound to 127.0.0.1:`port` (0: any) with a 100 ms receive
// time-out.
int loopbackUdpSocket(std::uint16_t port);
// 127.0.0.1:`port`, to send to (the telemetry proxy, the stream's port).
sockaddr_in loopbackAddress(std::uint16_t port);
// /sample-0.opus ... /sample-<count - 1>.opus: one Opus frame each, the
// payloads of ffmpeg's RTP packets of a libopus encode. True when all were
// written.
bool writeOpusSamples(int count);
// Reads the viewer's "FRAMES video=N audio=M" line into `frames` (kind to
// count); false, with `frames` untouched, for any other line.
bool readFrameCounts(const std::string& line, std::map<std::string, int>& frames);

// A shell command that runs headless chromium on `pageUrl` (a single-quoted
// shell word: no quote in it), its console on standard output; `extraFlags`
// go on chromium's command line. Browsers that run at once need profile
// folders of their own: one profile serves one browser.
std::string chromiumCommand(const std::string& pageUrl, const std::string& extraFlags = "",
                            const std::string& profile = "/tmp/chromium-profile");
// A shell command that runs headless chromium on tests/peers/chromium_viewer.html
// for `seconds` of media, joining at `signallingUrl`, its console on
// standard output; `extraFlags` go on chromium's command line.
std::string chromiumViewerCommand(const std::string& signallingUrl, int seconds, const std::string& extraFlags = "");
// Makes the chromium viewer trust exactly the CA in `caPem` (PEM file) for
// TLS: a fresh NSS database where chromiumViewerCommand's browser looks.
// False when certutil failed.
bool trustInChromium(const std::string& caPem);
// The bytes in lower-case hexadecimal, as the viewers print a message's
// payload ("MESSAGE <label> binary <hex>").
std::string hexBytes(const std::string& bytes);
// A viewer line: aiortc prints them as they are, chromium inside its console
// log line ("...\"VIEWER STATE connected\", source: ...").
std::string viewerLine(const std::string& raw);

}  // namespace testsupport
