#pragma once
// The one GLib main loop thread on which every ICE agent, the DTLS state
// machines and the SCTP events of all peer connections run.

#include <glib.h>

#include <functional>

namespace rtc::impl {

GMainContext* loopContext();

// Runs `task` on the loop thread later (never inside this call).
void runOnLoop(std::function<void()> task);

// Calls `tick` on the loop thread every `intervalMs` while it returns true.
// The returned source (owned by the caller, g_source_unref) may be stopped
// with g_source_destroy from any thread.
GSource* startTimer(unsigned intervalMs, std::function<bool()> tick);

bool onLoopThread();

}  // namespace rtc::impl
