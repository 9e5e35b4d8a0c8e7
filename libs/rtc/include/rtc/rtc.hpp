#pragma once
// The whole WebRTC and WebSocket layer.

#include "rtc/audiortppacketizer.hpp"
#include "rtc/common.hpp"
#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/mediahandler.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"
#include "rtc/rtppacketizationconfig.hpp"
#include "rtc/track.hpp"
#include "rtc/websocket.hpp"
#include "rtc/websocketserver.hpp"
