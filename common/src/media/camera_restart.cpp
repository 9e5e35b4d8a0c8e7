#include "tarvex/ffmpeg_restreamer_ctl.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/system_ctl.h"

using tarvex::Logger;
using tarvex::level;

namespace {

void restartDirect(FfmpegRestreamerCtlI& controller, const char* after, SystemCtl::Services service)
{
    const FfmpegRestreamerConfig config = controller.makeConfig();
    controller.reconfigure(config);
    Logger::log(level::info, "%s", after);
    SystemCtl::restart(service);
}

}  // namespace

int SystemCtl::restartCameras()
{
    const auto type = tarvex::Globals::m_parameters.cameraSettings().cameraType;
    switch (type) {
    case CameraSettings::CSI: {
        Logger::log(level::info, "restarting CSI");
        RpicameraFfmpegDirectRestreamerCtl csi;
        restartDirect(csi, "restarting CSI for other", LibcameraFfmpegDirectRestreamer);
        break;
    }
    case CameraSettings::USB: {
        Logger::log(level::info, "restarting USB for other");
        FfmpegDirectRestreamerCtl usb;
        restartDirect(usb, "restarting USB for other", FfmpegDirectRestreamer);
        break;
    }
    case CameraSettings::IP:
        Logger::log(level::info, "restarting IP");
        break;
    default:
        Logger::log(level::info, "default switch detected. wrong camera type?");
        break;
    }

    FfmpegRtspRestreamerCtl rtsp;
    rtsp.reconfigure(FfmpegRestreamerConfig());
    Logger::log(level::info, "restarting rtsp server");
    restart(FfmpegRtspRestreamer);
    return 0;
}
