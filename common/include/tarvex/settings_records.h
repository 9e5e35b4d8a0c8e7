#pragma once
// Every typed section of the settings file.

#include "tarvex/camera_settings.h"
#include "tarvex/crsf_settings.h"
#include "tarvex/external_module_settings.h"
#include "tarvex/local_settings.h"
#include "tarvex/logger_settings.h"
#include "tarvex/server_settings.h"
#include "tarvex/starlink_settings.h"
#include "tarvex/wifi_settings.h"
