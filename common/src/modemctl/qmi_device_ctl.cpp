/*
 * Runs blocking QMI modem operations on top of libqmi. A private GLib main loop runs on its own
 * thread, every request is posted there with onLoop, and the calling thread sleeps in waitUntil
 * until the reply callback calls finishCall or the time-out passes. Each request carries a Call
 * whose token is checked against the latest one, so only the awaited reply commits and sets
 * m_done, while m_pending counts every reply still to come. Construction opens the device,
 * allocates clients and reads the IMEI in that order. Destruction releases, closes, cancels and
 * drains before stopping the loop.
 */
#include "tarvex/qmi_device_ctl.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "qmi_helpers.h"
#include "whole_sleep.h"
#include "tarvex/logger.h"
#include "tarvex/shared_records.h"

using tarvex::Logger;
using tarvex::level;
using namespace qmihelpers;

namespace {

// Clients are allocated in this order at construction and released in it at teardown; the IMEI
// read needs DMS to be among them.
constexpr QmiService kServices[] = {QMI_SERVICE_DMS, QMI_SERVICE_WDS, QMI_SERVICE_UIM, QMI_SERVICE_NAS};

}  // namespace

namespace qmihelpers {

std::optional<uint64_t> parseImei(const char* text)
{
    if (!text)
        return std::nullopt;
    // An IMEI is 15 digits (16 with a software version); 19 digits always fit.
    size_t n = std::strlen(text);
    if (n == 0 || n > 19)
        return std::nullopt;
    uint64_t value = 0;
    // Signs, spaces and a leading '+' are refused, not skipped: "35" gives 3 then 35, while "3 5"
    // gives no value.
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return value;
}

}  // namespace qmihelpers

QMIDeviceCtl::QMIDeviceCtl(const std::string& devicePath)
{
    // The context, loop and cancellable belong to this controller and are unreferenced only at the
    // very end of the destructor.
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_cancellable = g_cancellable_new();
    // libqmi and GTask deliver to the thread-default context of the thread
    // that starts a request: every request starts on this thread.
    m_loopThread = std::thread([context = m_context, loop = m_loop] {
        // The thread captures only the context and loop, never this, and keeps the context as its
        // thread-default for the whole run.
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    // Polls until the thread is inside g_main_loop_run, because the destructor uses
    // g_main_loop_is_running to decide whether requests can still be posted.
    while (!g_main_loop_is_running(m_loop))
        modemctl::sleepWhole(10);

    // open_device returns false only when no request was started, so there is nothing to wait for;
    // a failed open leaves deviceOpen false and each later step skips itself.
    if (open_device(devicePath, this))
        waitForDone("Timeout waiting for QMI device to open");

    for (QmiService s : kServices)
        allocate_client(s);

    QmiClient* dms = get_client(QMI_SERVICE_DMS);
    // The IMEI is read only with both a DMS client and an open device.
    if (dms && deviceOpen()) {
        Call* call = beginCall();
        onLoop([this, dms, call] {
            qmi_client_dms_get_ids(QMI_CLIENT_DMS(dms), nullptr, m_timeout, m_cancellable,
                                   reinterpret_cast<GAsyncReadyCallback>(get_ids_ready), call);
        });
        waitForDone("Timeout waiting for IMEI");
    }
}

QMIDeviceCtl::~QMIDeviceCtl()
{
    // With no running loop nothing posted could run, so no request is made; the held objects are
    // still dropped after the join below.
    if (!g_main_loop_is_running(m_loop))
        Logger::log(level::err, "GMainLoop is not running");
    else {
        // Clients go before the device is closed.
        for (QmiService s : kServices)
            release_client(s);
        if (deviceOpen()) {
            Call* call = beginCall();
            onLoop([this, call] {
                qmi_device_close_async(m_device, m_timeout, m_cancellable,
                                       reinterpret_cast<GAsyncReadyCallback>(device_close_ready), call);
            });
            waitForDone("Timeout waiting for release QMI device");
        }
        // Cancel what is still in flight and let those callbacks run before
        // the loop stops. The wait is for this clean-up itself, not only for
        // its effects: with no device there is nothing else to wait for.
        onLoop([this] {
            // Cancellation makes in-flight requests complete with an error, and their callbacks
            // then call finishCall, lowering m_pending.
            g_cancellable_cancel(m_cancellable);
            releaseHeld();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Set under m_mutex because the waiter's predicate is evaluated with that lock
                // held.
                m_tornDown = true;
            }
            m_cv.notify_all();
        });
        // Never cut short: the callbacks must have run before the loop stops.
        waitUntil("waitForCondition", "Timeout waiting for cancelled QMI requests",
                  [this] { return m_tornDown && m_pending == 0; }, Wait::Whole);
    }
    // Quit and join happen whether or not the drain finished in time.
    g_main_loop_quit(m_loop);
    if (m_loopThread.joinable())
        m_loopThread.join();
    // The loop has stopped and its context is this controller's alone: what
    // is still queued there is never dispatched, and what is still held goes
    // here, on the context's thread-default as libqmi expects.
    g_main_context_push_thread_default(m_context);
    // Usually finds nothing left; it matters when the loop never ran or the teardown callback did
    // not run before the deadline.
    releaseHeld();
    g_main_context_pop_thread_default(m_context);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
    g_object_unref(m_cancellable);
}

void QMIDeviceCtl::releaseHeld()
{
    // Swaps the table and device out under m_mutex and drops their references after unlocking. A
    // second call finds an empty map and a null device and does nothing.
    std::map<QmiService, QmiClient*> clients;
    QmiDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clients.swap(m_clients);
        std::swap(device, m_device);
        m_deviceOpen = false;
    }
    for (auto& [service, client] : clients)
        g_object_unref(client);
    if (device)
        g_object_unref(device);
}

// ---- request plumbing ----

QMIDeviceCtl::Call* QMIDeviceCtl::beginCall()
{
    // A new call makes every earlier one stale. With token 5 still out, this returns 6, and a late
    // reply to 5 only lowers m_pending. Because m_done is shared, only one request is awaited at a
    // time. finishCall deletes the Call.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = false;
    ++m_pending;
    return new Call{this, ++m_token};
}

void QMIDeviceCtl::finishCall(Call* call, const std::function<void()>& commit)
{
    // self is read first because call is deleted below. commit runs with m_mutex held, so it must
    // not lock m_mutex itself.
    QMIDeviceCtl* self = call->ctl;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (call->token == self->m_token) {
            if (commit)
                commit();
            self->m_done = true;
        }
        // Lowered for stale and current calls alike; the destructor's drain waits for it to reach
        // zero.
        --self->m_pending;
    }
    delete call;
    self->m_cv.notify_all();
}

void QMIDeviceCtl::onLoop(std::function<void()> work)
{
    // Posts work as a one-shot idle source on the controller's context. The heap copy of the
    // function is freed by the destroy notify when the source goes away, whether or not it ran.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, m_context);
    // The attached context keeps its own reference, so dropping this one does not cancel the work.
    g_source_unref(source);
}

bool QMIDeviceCtl::deviceOpen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is cleared by releaseHeld and by a close that is still awaited.
    return m_device && m_deviceOpen;
}

namespace {
// Null means never stopping; being atomic lets setStopCheck change it while a waiter polls.
std::atomic<bool (*)()> stopCheck{nullptr};

bool stopping()
{
    bool (*check)() = stopCheck.load();
    return check && check();
}
}  // namespace

void QMIDeviceCtl::setStopCheck(bool (*check)())
{
    stopCheck = check;
}

bool QMIDeviceCtl::waitUntil(const char* caller, const std::string& timeoutText,
                             const std::function<bool()>& condition, Wait wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_timeout is taken as whole seconds: with 10, the wait ends within ten seconds of starting,
    // however many slices pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeout);
    // In slices, so that a stop is seen while the modem stays silent. A
    // request given up on is handled as a timed-out one: its late reply, or
    // its cancellation at teardown, finds the call no longer awaited.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    bool abandoned = false;
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // Only Abandonable waits give up on a stop; Whole waits run until the condition holds or
        // the deadline passes.
        if (wait == Wait::Abandonable && stopping()) {
            abandoned = true;
            break;
        }
        // Sleeps at most one 50 ms slice, and a notify from finishCall wakes it sooner.
        m_cv.wait_until(lock, std::min(deadline, now + kSlice));
    }
    // Checked again so that a condition met right at the deadline, or just as a stop was seen,
    // still counts as success.
    if (condition())
        return true;
    lock.unlock();
    Logger::log(level::err, "%s: %s%s", caller, timeoutText.c_str(), abandoned ? " (given up: stopping)" : "");
    return false;
}

bool QMIDeviceCtl::waitForDone(const std::string& timeoutText)
{
    // m_done is cleared by beginCall and set only by the current call's finishCall.
    return waitUntil("waitForDone", timeoutText, [this] { return m_done; }, Wait::Abandonable);
}

bool QMIDeviceCtl::waitForCondition(const std::string& timeoutText, const std::function<bool()>& condition)
{
    return waitUntil("waitForCondition", timeoutText, condition, Wait::Abandonable);
}

bool QMIDeviceCtl::action(QmiService service, const char* timeoutText,
                          const std::function<void(QmiClient*, Call*)>& start)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reset before the request, so a reply that never sets it reports false; query also
        // returns false when the client is missing or the wait fails.
        m_actionAccepted = false;
    }
    return query<bool>(service, timeoutText, m_actionAccepted, false, start);
}

// ---- device and clients ----

bool QMIDeviceCtl::open_device(const std::string& devicePath, void* userData)
{
    GFile* file = g_file_new_for_path(devicePath.c_str());
    if (!file) {
        Logger::log(level::err, "on open device '%s': %s", devicePath.c_str(), std::strerror(errno));
        return false;
    }
    // A location with no local path is refused before any request starts; the path text is only
    // checked, then freed.
    gchar* local = g_file_get_path(file);
    if (!local) {
        Logger::log(level::err, "URI is not a local file path: %s", devicePath.c_str());
        g_object_unref(file);
        return false;
    }
    g_free(local);
    auto* self = static_cast<QMIDeviceCtl*>(userData);
    // One Call spans creation and opening: device_new_ready hands it to the open request, so a
    // single wait covers both.
    Call* call = self->beginCall();
    self->onLoop([self, file, call] {
        qmi_device_new(file, self->m_cancellable, device_new_ready, call);
        g_object_unref(file);
    });
    return true;
}

void QMIDeviceCtl::device_new_ready(GObject*, GAsyncResult* res, void* userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiDevice* device = qmi_device_new_finish(res, &error);
    // On failure the call ends without a commit but, when current, still sets m_done, so the wait
    // returns at once with no device stored.
    if (!device) {
        Logger::log(level::err, "couldn't create QmiDevice: %s", errorText(error));
        g_clear_error(&error);
        finishCall(call);  // nothing more will come: no reason to wait out the time-out
        return;
    }
    // From here this chain owns the new device: device_open_ready either stores it or unreferences
    // it.
    qmi_device_open(device, static_cast<QmiDeviceOpenFlags>(0x100), self->m_timeout, self->m_cancellable,
                    reinterpret_cast<GAsyncReadyCallback>(device_open_ready), call);
}

void QMIDeviceCtl::device_open_ready(QmiDevice* device, GAsyncResult* res, void* userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    if (!qmi_device_open_finish(device, res, &error)) {
        Logger::log(level::err, "couldn't open the QmiDevice: %s", errorText(error));
        g_clear_error(&error);
        g_object_unref(device);  // a failed open must not keep the port
        finishCall(call);
        return;
    }
    Logger::log(level::debug, "QMI Device at '%s' ready", qmi_device_get_path_display(device));
    {
        // The device is kept even when its wait has given up, so that
        // destruction closes it.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // A device from an earlier open is unreferenced before being replaced, so at most one is
        // held.
        if (self->m_device)
            g_object_unref(self->m_device);
        self->m_device = device;
        self->m_deviceOpen = true;
    }
    finishCall(call);
}

void QMIDeviceCtl::allocate_client(QmiService service)
{
    // Without an open device nothing is requested; get_client then gives null for this service.
    if (!deviceOpen())
        return;
    Call* call = beginCall();
    onLoop([this, service, call] {
        qmi_device_allocate_client(m_device, service, QMI_CID_NONE, m_timeout, m_cancellable,
                                   reinterpret_cast<GAsyncReadyCallback>(allocate_client_ready), call);
    });
    waitForDone(std::string("Timeout waiting for QMI client '") + serviceText(service) + "' allocation");
}

void QMIDeviceCtl::allocate_client_ready(QmiDevice* device, GAsyncResult* res, void* userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiClient* client = qmi_device_allocate_client_finish(device, res, &error);
    if (!client) {
        Logger::log(level::err, "couldn't create client for the service: %s", errorText(error));
        g_clear_error(&error);
        finishCall(call);
        return;
    }
    print_client_info(client);
    {
        // Kept even after its wait gave up, so that destruction releases it.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Keyed by the service the client reports. A second client for the same service replaces
        // the first and unreferences it.
        QmiClient*& entry = self->m_clients[qmi_client_get_service(client)];
        if (entry)
            g_object_unref(entry);
        entry = client;
    }
    finishCall(call);
}

void QMIDeviceCtl::get_ids_ready(QmiClientDms* client, GAsyncResult* res, void* userData)
{
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    GError* error = nullptr;
    QmiMessageDmsGetIdsOutput* out = qmi_client_dms_get_ids_finish(client, res, &error);
    if (!out) {
        Logger::log(level::err, "qmi_client_dms_get_ids_finish: %s", errorText(error));
        g_clear_error(&error);
        finishCall(call);
        return;
    }
    const gchar* text = nullptr;
    // A reply that carries a failure result or lacks the IMEI is treated like a transport error:
    // the output is released and the call ends uncommitted.
    if (!qmi_message_dms_get_ids_output_get_result(out, &error) ||
        !qmi_message_dms_get_ids_output_get_imei(out, &text, &error)) {
        Logger::log(level::err, "qmi_message_dms_get_ids_output_get_imei: %s", errorText(error));
        g_clear_error(&error);
        qmi_message_dms_get_ids_output_unref(out);
        finishCall(call);
        return;
    }
    // Copied while the output is still held; a null text becomes "", which parseImei refuses.
    const std::string received = text ? text : "";
    qmi_message_dms_get_ids_output_unref(out);
    const std::optional<uint64_t> imei = parseImei(received.c_str());
    if (!imei) {
        // A garbled identity must not replace the one already published.
        Logger::log(level::err, "invalid IMEI from the modem: '%s'", received.c_str());
        finishCall(call);
        return;
    }
    // Runs only if this call is still awaited. It writes a ModemData holding only the imei to
    // shared storage, then calls setIMEI.
    finishCall(call, [self, value = *imei] {
        tarvex::ModemData data{};
        data.imei = value;
        tarvex::SharedModemData::write(data);
        self->setIMEI(value);
        Logger::log(level::info, "LTE device READY with IMEI: '%llu'", static_cast<unsigned long long>(self->getIMEI()));
    });
}

void QMIDeviceCtl::release_client(QmiService service)
{
    QmiClient* client = get_client(service);
    // With the device closed, the entry stays for releaseHeld to drop.
    if (!client || !deviceOpen())
        return;
    Call* call = beginCall();
    onLoop([this, client, call] {
        print_client_info(client);
        qmi_device_release_client(m_device, client, QMI_DEVICE_RELEASE_CLIENT_FLAGS_RELEASE_CID, m_timeout,
                                  m_cancellable, reinterpret_cast<GAsyncReadyCallback>(release_client_ready), call);
    });
    waitForDone(std::string("Timeout waiting for release service '") + serviceText(service) + "'");
    // A released client leaves the table; its reference goes on the loop thread.
    onLoop([this, service] {
        QmiClient* gone = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_clients.find(service);
            if (it == m_clients.end())
                return;
            gone = it->second;
            m_clients.erase(it);
        }
        g_object_unref(gone);
    });
}

void QMIDeviceCtl::release_client_ready(QmiDevice* device, GAsyncResult* res, void* userData)
{
    GError* error = nullptr;
    if (qmi_device_release_client_finish(device, res, &error))
        Logger::log(level::debug, "Released");
    else {
        Logger::log(level::err, "qmi_device_release_client_finish: %s", errorText(error));
        g_clear_error(&error);
    }
    // The call ends whether or not the release succeeded.
    finishCall(static_cast<Call*>(userData));
}

void QMIDeviceCtl::device_close_ready(QmiDevice* device, GAsyncResult* res, void* userData)
{
    GError* error = nullptr;
    if (qmi_device_close_finish(device, res, &error))
        Logger::log(level::debug, "Closed");
    else {
        Logger::log(level::err, "qmi_device_close_finish: %s", errorText(error));
        g_clear_error(&error);
    }
    auto* call = static_cast<Call*>(userData);
    QMIDeviceCtl* self = call->ctl;
    // m_deviceOpen is cleared only for the awaited close; the device object stays held until
    // releaseHeld.
    finishCall(call, [self] { self->m_deviceOpen = false; });
}

QmiClient* QMIDeviceCtl::get_client(QmiService service)
{
    // Returns the stored pointer without adding a reference, so it is valid only while the entry
    // stays in the table.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(service);
    return it == m_clients.end() ? nullptr : it->second;
}

bool QMIDeviceCtl::device_is_ready(QmiDevice* device)
{
    return device && qmi_device_is_open(device);
}

void QMIDeviceCtl::print_client_info(QmiClient* client)
{
    Logger::log(level::debug, "Service '%s' with CID: '%i'", serviceText(qmi_client_get_service(client)),
                static_cast<int>(qmi_client_get_cid(client)));
}
