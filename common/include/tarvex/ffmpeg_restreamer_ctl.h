#pragma once
// The generators of the restreamer scripts, one per camera kind. A script
// runs ffmpeg so that it sends the camera's video as RTP to the streamer and
// writes the stream description file.
//
// reconfigure() replaces the script atomically: a failure of any kind leaves
// the previous script in place, whole and executable. The camera URL of the
// RTSP script reaches ffmpeg as one shell word, whatever it holds; a URL
// holding a control character is refused.

#include "tarvex/ffmpeg_restreamer_config.h"

class FfmpegRestreamerCtlI {
public:
    virtual ~FfmpegRestreamerCtlI() = default;
    // 0 when the script was written and made executable, else -1 (logged).
    virtual int reconfigure(const FfmpegRestreamerConfig& config) = 0;
    // A record made from the current camera settings; here the defaults.
    virtual FfmpegRestreamerConfig makeConfig();
};

// IP camera: ffmpeg copies the camera's RTSP stream (URL from the settings).
class FfmpegRtspRestreamerCtl final : public FfmpegRestreamerCtlI {
public:
    int reconfigure(const FfmpegRestreamerConfig& config) override;
};

// USB camera: ffmpeg encodes the first USB capture device's frames.
class FfmpegDirectRestreamerCtl final : public FfmpegRestreamerCtlI {
public:
    int reconfigure(const FfmpegRestreamerConfig& config) override;
    FfmpegRestreamerConfig makeConfig() override;
};

// CSI camera: rpicam-vid's MJPEG is piped into ffmpeg, which encodes it.
class RpicameraFfmpegDirectRestreamerCtl final : public FfmpegRestreamerCtlI {
public:
    int reconfigure(const FfmpegRestreamerConfig& config) override;
    FfmpegRestreamerConfig makeConfig() override;
};
