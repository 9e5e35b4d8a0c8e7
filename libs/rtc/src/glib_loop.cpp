#include "impl/glib_loop.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <pthread.h>

#include <thread>

namespace rtc::impl {
namespace {

gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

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
        // Quit from inside the loop: a quit made before the thread has entered
        // g_main_loop_run would be forgotten, and the join would wait for ever.
        GSource* quit = g_idle_source_new();
        g_source_set_priority(quit, G_PRIORITY_HIGH);
        g_source_set_callback(quit, quitLoop, m_loop, nullptr);
        g_source_attach(quit, m_context);
        g_source_unref(quit);
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    GMainContext* context() const { return m_context; }
    std::thread::id id() const { return m_thread.get_id(); }

private:
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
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

GSource* startTimer(unsigned intervalMs, std::function<bool()> tick)
{
    GSource* source = g_timeout_source_new(intervalMs);
    g_source_set_callback(source, runTick, new std::function<bool()>(std::move(tick)),
                          [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    g_source_attach(source, loopContext());
    return source;
}

}  // namespace rtc::impl
