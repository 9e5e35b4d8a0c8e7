#pragma once
// The link a message entered the client on.

enum class LinkSource { Server, Proxy, Local, Joystick };
