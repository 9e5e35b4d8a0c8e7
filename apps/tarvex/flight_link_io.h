#pragma once
// The library's device wrappers and flight-link codecs that the client uses.

#include "mavlink/mavlink.h"
#include "tarvex/crsf.h"
#include "tarvex/crsf_converters.h"
#include "tarvex/crsf_parser.h"
#include "tarvex/crsf_settings.h"
#include "tarvex/gpio_ctl.h"
#include "tarvex/mavlink_parser.h"
#include "tarvex/uart.h"
#include "tarvex/udp_socket.h"
