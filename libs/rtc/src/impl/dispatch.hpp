#pragma once
// Where the layer's user callbacks run: a fixed pool of threads shared by all
// objects (so the thread count does not grow with connections), with one
// serial queue per object so that its callbacks keep their order. Callbacks
// never run on the network threads nor inside the API call that caused them;
// an exception thrown by a callback is logged and dropped.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace rtc::impl {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    static std::shared_ptr<SerialQueue> create();

    void post(std::function<void()> task);
    // Drops what has not started yet; later posts are ignored.
    void stop();
    // Runs some of the pending tasks (on a pool thread).
    void drainTurn();

private:
    SerialQueue() = default;

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_scheduled = false;
    bool m_stopped = false;
};

// Number of threads of the callback pool (fixed).
unsigned callbackThreads();

// Starts the callback pool if it is not running yet. Whatever posts to it is
// made after this call: statics end in the reverse order of their making, so
// the pool is then still there when they go at exit.
void startCallbackPool();

// A thread of the layer that posts to the pool and is posted to by the pool's
// callbacks (the WebSocket io thread). The pool ends it at exit around its
// own end: stopThread() first, so that nothing posts to the pool once its
// threads are gone, and the destructor once the pool's threads have ended, so
// that none of them posts into what the thread owned.
class CallbackSource {
public:
    virtual ~CallbackSource() = default;
    // Ends the thread (or detaches it when called on it); what it owns stays.
    virtual void stopThread() = 0;
};

// Gives `source` to the pool (starting it), which keeps it to the end.
CallbackSource& keepBesideCallbackPool(std::unique_ptr<CallbackSource> source);

}  // namespace rtc::impl
