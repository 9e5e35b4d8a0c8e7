#include "impl/glib_loop.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <pthread.h>

#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

namespace rtc::impl {
namespace {

// How long a stopping loop waits for the closes under way: a TURN server
// answers a release within milliseconds (the release itself is sent at once;
// the wait only gives a lost one its first retransmission, 200 ms later), and
// a program must still end within its 2 s when one does not answer, also on
// a machine whose every core is busy, where the rest of its exit is slow.
constexpr std::chrono::milliseconds kCloseGrace{500};

// Objects whose close had not finished when the loop stopped. The process is
// ending: they stay reachable here rather than be freed half closed (their
// close still holds them) or be reported as leaks.
std::vector<gpointer>* g_unfinishedCloses = nullptr;

class LoopThread {
public:
    LoopThread() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE))
    {
        OPENSSL_init_ssl(0, nullptr);  // its clean-up at exit then runs after this thread ended
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "rtc-loop");  // for top -H and the benchmarks
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
            OPENSSL_thread_stop();  // DTLS ran here
        });
    }

    ~LoopThread()
    {
        // Stop from inside the loop: a quit made before the thread has entered
        // g_main_loop_run would be forgotten, and the join would wait for ever.
        // The tasks queued before it run first: a connection closed just
        // before the end of the program still starts its close.
        GSource* stop = g_idle_source_new();
        g_source_set_priority(stop, G_PRIORITY_DEFAULT);
        g_source_set_callback(stop, beginStop, this, nullptr);
        g_source_attach(stop, m_context);
        g_source_unref(stop);
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
        if (m_graceTimer) {
            g_source_destroy(m_graceTimer);
            g_source_unref(m_graceTimer);
        }
        if (!m_closing.empty())
            g_unfinishedCloses = new std::vector<gpointer>(m_closing.begin(), m_closing.end());
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    GMainContext* context() const { return m_context; }
    std::thread::id id() const { return m_thread.get_id(); }

    // Loop thread only, like everything below.
    void closeThenUnref(gpointer object, AsyncClose close)
    {
        m_closing.insert(object);
        close(object, closeFinished, this);
    }

private:
    static void closeFinished(GObject* object, GAsyncResult*, gpointer data)
    {
        auto* self = static_cast<LoopThread*>(data);
        self->m_closing.erase(object);
        g_object_unref(object);
        if (self->m_stopping && self->m_closing.empty())
            g_main_loop_quit(self->m_loop);
    }

    static gboolean beginStop(gpointer data)
    {
        auto* self = static_cast<LoopThread*>(data);
        self->m_stopping = true;
        if (self->m_closing.empty()) {
            g_main_loop_quit(self->m_loop);
            return G_SOURCE_REMOVE;
        }
        self->m_graceTimer = g_timeout_source_new(static_cast<guint>(kCloseGrace.count()));
        g_source_set_callback(self->m_graceTimer, quitLoop, self->m_loop, nullptr);
        g_source_attach(self->m_graceTimer, self->m_context);
        return G_SOURCE_REMOVE;
    }

    static gboolean quitLoop(gpointer loop)
    {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
    std::unordered_set<gpointer> m_closing;  // closes started and not finished
    bool m_stopping = false;
    GSource* m_graceTimer = nullptr;
};

LoopThread& loop()
{
    static LoopThread instance;
    return instance;
}

gboolean runOnce(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runTick(gpointer data)
{
    return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

GMainContext* loopContext()
{
    return loop().context();
}

bool onLoopThread()
{
    return std::this_thread::get_id() == loop().id();
}

void runOnLoop(std::function<void()> task)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new std::function<void()>(std::move(task)),
                          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, loopContext());
    g_source_unref(source);
}

void closeThenUnref(gpointer object, AsyncClose close)
{
    if (onLoopThread())
        loop().closeThenUnref(object, close);
    else
        runOnLoop([object, close] { loop().closeThenUnref(object, close); });
}

GSource* startTimer(unsigned intervalMs, std::function<bool()> tick)
{
    GSource* source = g_timeout_source_new(intervalMs);
    g_source_set_callback(source, runTick, new std::function<bool()>(std::move(tick)),
                          [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    g_source_attach(source, loopContext());
    return source;
}

}  // namespace rtc::impl
