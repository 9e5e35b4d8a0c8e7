/*
 * Restarting the cameras does nothing here and reports success with 0.
 */
#include "tarvex/system_ctl.h"

int SystemCtl::restartCameras()
{
    return 0;
}
