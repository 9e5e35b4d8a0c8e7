#include "mavlink/mavlink_helpers.h"

namespace {
// One parse buffer and status per channel, for the whole process.
mavlink_message_t g_buffers[MAVLINK_COMM_NUM_BUFFERS];
mavlink_status_t g_status[MAVLINK_COMM_NUM_BUFFERS];
}  // namespace

mavlink_message_t* mavlink_get_channel_buffer(uint8_t chan)
{
    return chan < MAVLINK_COMM_NUM_BUFFERS ? &g_buffers[chan] : nullptr;
}

mavlink_status_t* mavlink_get_channel_status(uint8_t chan)
{
    return chan < MAVLINK_COMM_NUM_BUFFERS ? &g_status[chan] : nullptr;
}

void mavlink_reset_channel_status(uint8_t chan)
{
    if (mavlink_status_t* s = mavlink_get_channel_status(chan))
        s->parse_state = MAVLINK_PARSE_STATE_IDLE;
}
