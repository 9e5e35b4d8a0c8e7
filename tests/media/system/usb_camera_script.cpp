#include "usb_camera_script.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tarvex/ffmpeg_restreamer_ctl.h"
#include "tarvex/globals.h"
#include "v4l2_double_control.h"

namespace mediatest {

std::unique_ptr<testsupport::Background> startUsbCameraScript(const std::string& logPath)
{
    using nlohmann::json;
    json camera = testpeers::V4l2Double::usbCamera();
    camera["parm"] = {{"rate", {1, 15}}};
    testpeers::V4l2Double::install({{"nodes", {camera}}});
    const std::string resolution = std::to_string(kUsbWidth) + "x" + std::to_string(kUsbHeight);
    tarvex::Globals::m_parameters.setCameraSettings(CameraSettings::fromJson(
        {{"max_bitrate", 2000},
         {"usbFrameFormat", {{"format", "YUYV"}, {"resolution", resolution}, {"interval", 15}}}}));
    FfmpegDirectRestreamerCtl usb;
    if (usb.reconfigure(usb.makeConfig()) != 0)
        throw std::runtime_error("the USB restreamer script was not written");
    return std::make_unique<testsupport::Background>("/bin/sh /usr/bin/ffmpeg-direct-restreamer.sh", logPath);
}

}  // namespace mediatest
