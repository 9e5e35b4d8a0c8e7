#pragma once
// The library's device wrappers and flight-link codecs that the client uses.

#include "tarvex/crsf_settings.h"
#include "tarvex/gpio_ctl.h"
#include "tarvex/uart.h"
#include "tarvex/udp_socket.h"
#include "mavlink_shim.h"
