#pragma once
// The one GLib main loop thread on which every ICE agent, the DTLS state
// machines and the SCTP events of all peer connections run.

#include <gio/gio.h>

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

// A GIO-style asynchronous close of `object` that calls `done` with `data`
// on the context it was started on (nice_agent_close_async).
using AsyncClose = void (*)(gpointer object, GAsyncReadyCallback done, gpointer data);

// Starts `close` on `object` on the loop thread and drops the reference
// handed over here once it has finished: what the close still sends (a TURN
// allocation's release) goes out before the object is freed. When the loop
// stops, it first waits a bounded time for the closes under way; objects
// whose close did not finish by then are kept, not freed, to the end.
void closeThenUnref(gpointer object, AsyncClose close);

}  // namespace rtc::impl
