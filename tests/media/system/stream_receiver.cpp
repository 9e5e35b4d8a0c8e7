#include "stream_receiver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "child_process.h"

namespace mediatest {

Background::Background(const std::string& command, const std::string& log_path)
{
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setsid();
        const std::string line = command + " >" + log_path + " 2>&1 </dev/null";
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

Background::~Background()
{
    if (m_pid <= 0)
        return;
    // A second to end on SIGTERM, then whatever of the session is left is killed.
    ::kill(-m_pid, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 50 && !reaped; ++i) {
        reaped = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
        if (!reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-m_pid, SIGKILL);
    if (!reaped)
        ::waitpid(m_pid, nullptr, 0);
}

bool waitForFileWith(const std::string& path, const std::string& fragment, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::readFile(path).find(fragment) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Rgb DecodedFrames::at(int x, int y) const
{
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

DecodedFrames receiveFrames(const std::string& sdp_path, int width, int height, int frames)
{
    DecodedFrames result;
    result.width = width;
    result.height = height;
    const std::string out = "/tmp/received.rgb";
    ::unlink(out.c_str());
    const std::string command = "timeout 30 /usr/bin/ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp "
                                "-i " + sdp_path + " -frames:v " + std::to_string(frames) +
                                " -f rawvideo -pix_fmt rgb24 -y " + out + " >/tmp/receiver.log 2>&1";
    const int status = std::system(command.c_str());
    const std::string data = testsupport::readFile(out);
    const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * 3;
    if (status != 0 || data.size() != frame_bytes * frames) {
        result.error = "status " + std::to_string(status) + ", " + std::to_string(data.size()) + " bytes: " +
                       testsupport::readFile("/tmp/receiver.log");
        return result;
    }
    result.rgb.assign(data.end() - static_cast<std::ptrdiff_t>(frame_bytes), data.end());
    return result;
}

bool near(const Rgb& got, const Rgb& expected, int tolerance)
{
    return std::abs(got.r - expected.r) <= tolerance && std::abs(got.g - expected.g) <= tolerance &&
           std::abs(got.b - expected.b) <= tolerance;
}

}  // namespace mediatest
