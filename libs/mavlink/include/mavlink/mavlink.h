#pragma once
// MAVLink 1/2 framing, packing and the messages of this system: the common
// messages it uses and its own dialect.

#include "mavlink/brevlon_messages.h"
#include "mavlink/common_messages.h"
#include "mavlink/mavlink_helpers.h"
#include "mavlink/mavlink_types.h"
