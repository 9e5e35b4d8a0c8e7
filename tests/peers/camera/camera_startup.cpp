// camera-startup: what the flight-link client does with the camera when it
// starts, as a program of its own for whole-system tests: install the
// logger, then rewrite the restreamer scripts and restart their services.
#include <cstdio>
#include <exception>

#include "tarvex/logger.h"
#include "tarvex/system_ctl.h"

int main()
{
    tarvex::Logger::init_cleanup("camera-startup", "/tmp", tarvex::LoggerType::Spd, tarvex::level::debug, 1024, 1);
    try {
        return SystemCtl::restartCameras();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camera-startup: %s\n", e.what());
        return 1;
    }
}
