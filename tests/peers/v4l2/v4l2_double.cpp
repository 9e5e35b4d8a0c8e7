// libv4l2-double.so: scripted V4L2 capture devices behind the C library's
// open, close, ioctl, mmap and munmap. Preloaded, it lets the product (and
// Debian's ffmpeg, which calls the same functions) open "/dev/videoN" nodes
// that the scenario file describes (see v4l2_double_control.h): a node's
// descriptor is an eventfd, readable while a filled buffer waits, so select
// and poll work unchanged; its buffers are memfd pages. Every call on a
// scripted node is written to the log file, one line each.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../libc_next.h"
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// ---- the C library's own functions -------------------------------------

using libc_next::CloseFn;
using libc_next::IoctlFn;
using libc_next::OpenatFn;
using libc_next::OpenFn;
using libc_next::real;
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

// Looked up once, on first use (the double may be called before its own
// static initialisers have run).
struct Libc {
    // Each member is resolved by real<>() when the single Libc instance is constructed, so all six
    // lookups happen together on the first libc() call.
    OpenFn open = real<OpenFn>("open");
    OpenatFn openat = real<OpenatFn>("openat");
    CloseFn close = real<CloseFn>("close");
    IoctlFn ioctl = real<IoctlFn>("ioctl");
    MmapFn mmap = real<MmapFn>("mmap");
    MunmapFn munmap = real<MunmapFn>("munmap");
};

const Libc& libc()
{
    // A function-local static is built on its first call and is thread-safe under C++ rules,
    // whatever order namespace-scope initialisers run in.
    static const Libc functions;
    return functions;
}

// ---- log ----------------------------------------------------------------

std::string envOr(const char* name, const char* fallback)
{
    // An empty variable counts as unset.
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Appends one line per call. The file is opened lazily under the mutex through the C library's own
// open, which keeps it out of the double's open override. fd -2 means not opened yet; -1 means
// disabled (path "-") or a failed open, and in both of those cases every line is dropped.
[[gnu::format(printf, 1, 2)]] void logCall(const char* format, ...)
{
    static int fd = -2;
    static std::mutex log_mutex;
    std::lock_guard<std::mutex> lock(log_mutex);
    if (fd == -2) {
        const std::string path = envOr("TARVEX_V4L2_LOG", "/tmp/v4l2-double/calls.log");
        fd = path == "-" ? -1 : libc().open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    // The buffer size passed here leaves one byte spare for the newline. vsnprintf returns the
    // untruncated length, so n is clamped: the text fills at most 510 bytes, the newline goes at
    // index 510, and 511 bytes are written.
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    if (::write(fd, line, static_cast<size_t>(n)) != n) {
        // the log is best effort
    }
}

// ---- scenario -------------------------------------------------------------

std::uint32_t fourcc(const std::string& text)
{
    // Text shorter than four characters is padded with zero bytes, and only the first four
    // characters count; "" gives 0.
    char c[4] = {0, 0, 0, 0};
    std::memcpy(c, text.data(), std::min<size_t>(4, text.size()));
    return v4l2_fourcc(c[0], c[1], c[2], c[3]);
}

std::string fourccText(std::uint32_t code)
{
    // Stops at the first zero byte, so fourcc("RGB") comes back as "RGB" rather than with a
    // trailing NUL.
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        if (!c)
            break;
        s += c;
    }
    return s;
}

// The file is read afresh on every call, so an edit between opens takes effect at the next open. A
// missing or unparsable file acts as an empty scenario, which scripts no node.
json loadScenario()
{
    std::ifstream in(envOr("TARVEX_V4L2_SCENARIO", "/tmp/v4l2-double/scenario.json"));
    if (!in)
        return json::object();
    try {
        return json::parse(in);
    } catch (const std::exception&) {
        return json::object();
    }
}

// The scenario of `path`, or null when the scenario does not script it.
json nodeScenario(const char* path)
{
    const json scenario = loadScenario();
    if (!scenario.contains("nodes"))
        return nullptr;
    for (const auto& node : scenario["nodes"]) {
        // The first node whose "path" equals `path` wins.
        if (node.value("path", "") == path)
            return node;
    }
    return nullptr;
}

// ---- device state ---------------------------------------------------------

constexpr unsigned kOffsetShift = 24;  // buffer i is mapped at offset i << 24

// One capture buffer. memfd backs the pages that the client maps, and queued and done mirror
// whether the index sits in Node::queued or Node::done.
struct Buffer {
    int memfd = -1;
    size_t length = 0;
    void* own = nullptr;  // the double's own mapping, for filling
    bool queued = false;
    bool done = false;
    std::uint32_t sequence = 0;
};

// Per-descriptor device state, built at open from the node's scenario entry and changed by ioctls
// under g_mutex.
struct Node {
    std::string path;
    json config;
    bool nonblocking = false;
    std::uint32_t pixelformat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // rate_num/rate_den is the time per frame in seconds: the default 1/30 gives 30 frames a
    // second.
    std::uint32_t rate_num = 1;
    std::uint32_t rate_den = 30;
    std::vector<Buffer> buffers;
    // At most one entry per buffer: vectors reserved at REQBUFS never
    // reallocate, where a deque would allocate as it moves along.
    std::vector<std::uint32_t> queued;  // waiting to be filled, in order
    std::vector<std::uint32_t> done;    // filled, waiting to be dequeued
    bool streaming = false;
    std::uint32_t sequence = 0;
    // Runs only in "rate" pacing between STREAMON and STREAMOFF; clearing `pacing` tells it to
    // stop.
    std::thread pacer;
    std::atomic<bool> pacing{false};

    // Read from the scenario once at open, so that the frame path (QBUF,
    // DQBUF) allocates nothing.
    std::map<std::string, int, std::less<>> errors;
    // "rate" completes buffers at the frame interval, and "none" completes each one as soon as it
    // is queued while streaming; any other value never completes buffers by itself.
    std::string pacing_mode = "rate";
    std::int64_t dq_index = -1;       // reported instead of the real index
    std::int64_t dq_bytesused = -1;   // reported instead of the buffer's fill
    int mmap_errno = 0;               // every mmap of a buffer fails with it
};

// g_mutex guards g_nodes, g_mappings and every Node field except `pacing`. g_frame wakes DQBUF
// waiters when a buffer completes or a stream stops.
std::mutex g_mutex;
std::condition_variable g_frame;
// Held through shared_ptr so that close can erase the entry while an ioctl or a pacer thread still
// uses the node.
std::map<int, std::shared_ptr<Node>> g_nodes;  // by descriptor
struct Mapping {
    int fd;
    std::uint32_t index;
    size_t length;
};
// Keyed by the address returned to the client; used only to log munmap.
std::map<void*, Mapping> g_mappings;
// Lets munmap skip the lock until the first buffer is mapped; it is never reset.
std::atomic<bool> g_any_mapping{false};

// The pointer is copied under the lock, so the node stays alive for the caller even if close runs
// concurrently.
std::shared_ptr<Node> nodeOf(int fd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_nodes.find(fd);
    return it == g_nodes.end() ? nullptr : it->second;
}

// YUYV colour bars: white, yellow, cyan, green, magenta, red, blue, black.
void fillBars(Node& node, Buffer& buffer)
{
    static const std::uint8_t yuv[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                           {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
    const size_t w = node.width, h = node.height;
    // Fills nothing unless the format is YUYV, the width is nonzero and the frame fits; a scenario
    // "length" smaller than the frame leaves the buffer zeroed.
    if (node.pixelformat != V4L2_PIX_FMT_YUYV || w == 0 || w * h * 2 > buffer.length)
        return;
    auto* p = static_cast<std::uint8_t*>(buffer.own);
    for (size_t x = 0; x + 1 < w; x += 2) {
        // Each pixel pair shares one U and V; the bar index is x * 8 / w, so with w = 640, pixels
        // 0 to 79 take the first bar and pixels 80 to 159 the second.
        const auto& c = yuv[x * 8 / w];
        p[x * 2] = c[0];
        p[x * 2 + 1] = c[1];
        p[x * 2 + 2] = c[0];
        p[x * 2 + 3] = c[2];
    }
    // Every later row is a copy of the first row.
    for (size_t y = 1; y < h; ++y)
        std::memcpy(p + y * w * 2, p, w * 2);
}

// Moves the oldest queued buffer to the done list; g_mutex held.
bool completeOne(Node& node, int fd)
{
    if (node.queued.empty())
        return false;
    // Oldest first; erasing from the front of a vector this short is cheap and allocates nothing.
    const std::uint32_t index = node.queued.front();
    node.queued.erase(node.queued.begin());
    node.buffers[index].done = true;
    node.done.push_back(index);
    const std::uint64_t one = 1;
    // Each completion adds one to the eventfd. In semaphore mode each read takes one back, so the
    // descriptor polls readable while done buffers wait.
    if (::write(fd, &one, sizeof one) != sizeof one) {
        // the counter cannot overflow with a handful of buffers
    }
    // Wakes every blocked DQBUF on every node; each one rechecks its own done list.
    g_frame.notify_all();
    return true;
}

void startPacer(const std::shared_ptr<Node>& node, int fd)
{
    node->pacing = true;
    node->pacer = std::thread([node, fd] {
        // The period is rate_num / rate_den seconds in nanoseconds: 1/30 gives 33,333,333 ns, and
        // a zero denominator falls back to that same value.
        const auto period = std::chrono::nanoseconds(
            node->rate_den ? 1000000000ll * node->rate_num / node->rate_den : 33333333ll);
        // Sleeping until an accumulated deadline, rather than for a fixed time, keeps the rate
        // from drifting. A tick that finds nothing queued is lost, not saved for later.
        auto next = std::chrono::steady_clock::now();
        while (node->pacing) {
            next += period;
            std::this_thread::sleep_until(next);
            std::lock_guard<std::mutex> lock(g_mutex);
            // Rechecked under the lock, so that no buffer completes after stopStreaming has
            // emptied the lists.
            if (node->pacing)
                completeOne(*node, fd);
        }
    });
}

// The caller holds `lock`. It is released for the join because the pacer takes g_mutex on every
// tick, and holding it here would deadlock. Afterwards every buffer is back in the dequeued state.
// The eventfd is not drained here; STREAMOFF drains it.
void stopStreaming(const std::shared_ptr<Node>& node, std::unique_lock<std::mutex>& lock)
{
    node->streaming = false;
    if (node->pacer.joinable()) {
        node->pacing = false;
        lock.unlock();
        node->pacer.join();
        lock.lock();
    }
    for (auto& b : node->buffers)
        b.queued = b.done = false;
    node->queued.clear();
    node->done.clear();
    g_frame.notify_all();  // a blocked DQBUF sees the stream stopped
}

// Unmaps the double's own mapping and closes each memfd through the C library's functions,
// bypassing the double's close and munmap overrides.
void freeBuffers(Node& node)
{
    for (auto& b : node.buffers) {
        if (b.own)
            libc().munmap(b.own, b.length);
        if (b.memfd >= 0)
            libc().close(b.memfd);
    }
    node.buffers.clear();
}

// A text as long as the field, or longer, leaves no terminating NUL.
void copyText(std::uint8_t* field, size_t size, const std::string& text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

const char* requestName(unsigned long request)
{
    switch (request) {
    case VIDIOC_QUERYCAP: return "VIDIOC_QUERYCAP";
    case VIDIOC_ENUM_FMT: return "VIDIOC_ENUM_FMT";
    case VIDIOC_ENUM_FRAMESIZES: return "VIDIOC_ENUM_FRAMESIZES";
    case VIDIOC_ENUM_FRAMEINTERVALS: return "VIDIOC_ENUM_FRAMEINTERVALS";
    case VIDIOC_G_PARM: return "VIDIOC_G_PARM";
    case VIDIOC_S_PARM: return "VIDIOC_S_PARM";
    case VIDIOC_G_FMT: return "VIDIOC_G_FMT";
    case VIDIOC_S_FMT: return "VIDIOC_S_FMT";
    case VIDIOC_TRY_FMT: return "VIDIOC_TRY_FMT";
    case VIDIOC_REQBUFS: return "VIDIOC_REQBUFS";
    case VIDIOC_QUERYBUF: return "VIDIOC_QUERYBUF";
    case VIDIOC_QBUF: return "VIDIOC_QBUF";
    case VIDIOC_DQBUF: return "VIDIOC_DQBUF";
    case VIDIOC_STREAMON: return "VIDIOC_STREAMON";
    case VIDIOC_STREAMOFF: return "VIDIOC_STREAMOFF";
    case VIDIOC_G_INPUT: return "VIDIOC_G_INPUT";
    case VIDIOC_S_INPUT: return "VIDIOC_S_INPUT";
    case VIDIOC_ENUMINPUT: return "VIDIOC_ENUMINPUT";
    case VIDIOC_G_STD: return "VIDIOC_G_STD";
    case VIDIOC_S_STD: return "VIDIOC_S_STD";
    case VIDIOC_ENUMSTD: return "VIDIOC_ENUMSTD";
    default: return "VIDIOC_OTHER";
    }
}

// The ioctl convention: -1 with errno set.
int fail(int error)
{
    errno = error;
    return -1;
}

// Formats are looked up in a copy held by the node, so pointers stay valid.
const json& formatsOf(const Node& node)
{
    static const json empty = json::array();
    auto it = node.config.find("formats");
    return it == node.config.end() ? empty : *it;
}

// The first format whose fourcc matches, or null.
const json* findFormat(const Node& node, std::uint32_t pixelformat)
{
    for (const auto& f : formatsOf(node)) {
        if (fourcc(f.value("fourcc", "")) == pixelformat)
            return &f;
    }
    return nullptr;
}

// Two bytes per pixel whatever the format: 640x480 gives 614,400.
std::uint32_t sizeImage(std::uint32_t w, std::uint32_t h)
{
    return w * h * 2;
}

int doIoctl(const std::shared_ptr<Node>& node, int fd, unsigned long request, void* arg)
{
    const char* name = requestName(request);
    // A scripted errno for the request name fails it before any other check. Requests without a
    // name here share "VIDIOC_OTHER". The std::less<> comparator lets a string_view look the name
    // up without allocating.
    if (auto e = node->errors.find(std::string_view(name)); e != node->errors.end()) {
        logCall("ioctl %d %s -> errno %d", fd, name, e->second);
        return fail(e->second);
    }
    // Held for the whole request; DQBUF's wait is the only place that releases it.
    std::unique_lock<std::mutex> lock(g_mutex);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        copyText(cap->driver, sizeof cap->driver, node->config.value("driver", "double"));
        copyText(cap->card, sizeof cap->card, node->config.value("card", "Double Camera"));
        copyText(cap->bus_info, sizeof cap->bus_info, node->config.value("bus", "usb-double-1"));
        cap->version = 0x060100;
        cap->capabilities = node->config.value(
            "capabilities", static_cast<std::uint32_t>(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS));
        cap->device_caps =
            node->config.value("device_caps", static_cast<std::uint32_t>(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING));
        logCall("ioctl %d %s card=%s", fd, name, node->config.value("card", "Double Camera").c_str());
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        const json& formats = formatsOf(*node);
        logCall("ioctl %d %s index=%u", fd, name, d->index);
        // An index past the list fails with EINVAL, which is how a client's enumeration ends.
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= formats.size())
            return fail(EINVAL);
        const json& f = formats[d->index];
        d->pixelformat = fourcc(f.value("fourcc", ""));
        // Only "MJPG" is flagged as compressed.
        d->flags = f.value("fourcc", "") == "MJPG" ? V4L2_FMT_FLAG_COMPRESSED : 0;
        copyText(d->description, sizeof d->description, f.value("description", ""));
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        logCall("ioctl %d %s %s index=%u", fd, name, fourccText(s->pixel_format).c_str(), s->index);
        const json* f = findFormat(*node, s->pixel_format);
        if (!f || !f->contains("sizes") || s->index >= (*f)["sizes"].size())
            return fail(EINVAL);
        const json& z = (*f)["sizes"][s->index];
        // The type defaults to discrete. Any type other than "discrete" and "stepwise" is reported
        // as continuous, using the same stepwise fields, with "width" and "height" as the minimum.
        const std::string type = z.value("type", "discrete");
        if (type == "discrete") {
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete.width = z.value("width", 0u);
            s->discrete.height = z.value("height", 0u);
        } else {
            s->type = type == "stepwise" ? V4L2_FRMSIZE_TYPE_STEPWISE : V4L2_FRMSIZE_TYPE_CONTINUOUS;
            s->stepwise.min_width = z.value("width", 0u);
            s->stepwise.min_height = z.value("height", 0u);
            s->stepwise.max_width = z.value("max_width", 0u);
            s->stepwise.max_height = z.value("max_height", 0u);
            s->stepwise.step_width = z.value("step_width", 1u);
            s->stepwise.step_height = z.value("step_height", 1u);
        }
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        logCall("ioctl %d %s %s %ux%u index=%u", fd, name, fourccText(iv->pixel_format).c_str(), iv->width,
                iv->height, iv->index);
        const json* f = findFormat(*node, iv->pixel_format);
        if (!f || !f->contains("sizes"))
            return fail(EINVAL);
        // A discrete entry matches on width and height, and any other entry on max_width and
        // max_height; the first entry that matches answers.
        for (const auto& z : (*f)["sizes"]) {
            const bool discrete = z.value("type", "discrete") == "discrete";
            const unsigned w = discrete ? z.value("width", 0u) : z.value("max_width", 0u);
            const unsigned h = discrete ? z.value("height", 0u) : z.value("max_height", 0u);
            if (w != iv->width || h != iv->height)
                continue;
            const json intervals = z.value("intervals", json::array());
            if (iv->index >= intervals.size())
                return fail(EINVAL);
            const json& i = intervals[iv->index];
            // An [numerator, denominator] pair is a discrete interval. An object gives its type,
            // "min", "max" and an optional "step" (default [1, 1]); "bogus" reports type 7, which
            // lies outside the V4L2 interval types.
            if (i.is_array()) {
                iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                iv->discrete.numerator = i[0];
                iv->discrete.denominator = i[1];
            } else {
                const std::string type = i.value("type", "continuous");
                iv->type = type == "stepwise" ? std::uint32_t{V4L2_FRMIVAL_TYPE_STEPWISE}
                           : type == "bogus"  ? 7u
                                              : std::uint32_t{V4L2_FRMIVAL_TYPE_CONTINUOUS};
                iv->stepwise.min = {i["min"][0], i["min"][1]};
                iv->stepwise.max = {i["max"][0], i["max"][1]};
                const json step = i.value("step", json::array({1, 1}));
                iv->stepwise.step = {step[0], step[1]};
            }
            return 0;
        }
        // No size entry matches the requested width and height.
        return fail(EINVAL);
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        const json parm = node->config.value("parm", json::object());
        // "timeperframe": false makes S_PARM fail with EINVAL and G_PARM report no
        // V4L2_CAP_TIMEPERFRAME.
        const bool settable = parm.value("timeperframe", true);
        if (request == VIDIOC_S_PARM) {
            logCall("ioctl %d %s %u/%u", fd, name, p->parm.capture.timeperframe.numerator,
                    p->parm.capture.timeperframe.denominator);
            if (!settable)
                return fail(EINVAL);
            // The requested interval is stored as given, even with a zero denominator, which the
            // pacer treats as 1/30.
            node->rate_num = p->parm.capture.timeperframe.numerator;
            node->rate_den = p->parm.capture.timeperframe.denominator;
        } else {
            logCall("ioctl %d %s", fd, name);
        }
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = settable ? V4L2_CAP_TIMEPERFRAME : 0;
        p->parm.capture.timeperframe = {node->rate_num, node->rate_den};
        p->parm.capture.readbuffers = 0;
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // G_FMT reports the node's current format. S_FMT and TRY_FMT echo the request unless
        // "s_fmt" overrides fourcc, width or height, each separately: MJPG 1920x1080 with
        // {"width": 1280} answers MJPG 1280x1080.
        std::uint32_t pf = f->fmt.pix.pixelformat, w = f->fmt.pix.width, h = f->fmt.pix.height;
        if (request == VIDIOC_G_FMT) {
            pf = node->pixelformat;
            w = node->width;
            h = node->height;
        } else if (node->config.contains("s_fmt")) {
            const json& sub = node->config["s_fmt"];
            pf = fourcc(sub.value("fourcc", fourccText(pf)));
            w = sub.value("width", w);
            h = sub.value("height", h);
        }
        logCall("ioctl %d %s %s %ux%u -> %s %ux%u", fd, name, fourccText(f->fmt.pix.pixelformat).c_str(),
                f->fmt.pix.width, f->fmt.pix.height, fourccText(pf).c_str(), w, h);
        std::memset(&f->fmt.pix, 0, sizeof f->fmt.pix);
        f->fmt.pix.pixelformat = pf;
        f->fmt.pix.width = w;
        f->fmt.pix.height = h;
        f->fmt.pix.field = V4L2_FIELD_NONE;
        // Stride and image size assume two bytes per pixel for every format.
        f->fmt.pix.bytesperline = w * 2;
        f->fmt.pix.sizeimage = sizeImage(w, h);
        f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
        // Only S_FMT stores the result; TRY_FMT leaves the node unchanged.
        if (request == VIDIOC_S_FMT) {
            node->pixelformat = pf;
            node->width = w;
            node->height = h;
        }
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        const json b = node->config.value("buffers", json::object());
        const std::uint32_t asked = r->count;
        // Fails with EBUSY while streaming. Otherwise the old buffers are freed first, so a count
        // of 0 frees them all.
        if (node->streaming)
            return fail(EBUSY);
        freeBuffers(*node);
        // Asked 8 with the default grant of 4 gives 4. With "lengths": [1000], buffer 0 gets 1000
        // bytes and buffers 1 to 3 get "length", or else the current frame size.
        std::uint32_t granted = std::min<std::uint32_t>(asked, b.value("grant", 4u));
        const json lengths = b.value("lengths", json::array());
        for (std::uint32_t i = 0; i < granted; ++i) {
            Buffer buf;
            buf.length = i < lengths.size() ? lengths[i].get<size_t>()
                                            : b.value("length", static_cast<size_t>(sizeImage(node->width, node->height)));
            buf.memfd = memfd_create("v4l2-double-buffer", MFD_CLOEXEC);
            if (buf.memfd < 0 || ftruncate(buf.memfd, static_cast<off_t>(buf.length)) != 0)
                return fail(ENOMEM);
            buf.own = libc().mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, buf.memfd, 0);
            if (buf.own == MAP_FAILED)
                return fail(ENOMEM);
            node->buffers.push_back(buf);
            // The fill happens once, at allocation, so every frame carries the same content, drawn
            // in the format current at REQBUFS; any "fill" value other than "bars" leaves the
            // zeroed pages.
            if (node->config.value("fill", "bars") == "bars")
                fillBars(*node, node->buffers.back());
        }
        node->queued.reserve(granted);
        node->done.reserve(granted);
        r->count = granted;
        r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        logCall("ioctl %d %s count=%u -> %u", fd, name, asked, granted);
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* v = static_cast<v4l2_buffer*>(arg);
        logCall("ioctl %d %s index=%u", fd, name, v->index);
        // QUERYBUF and QBUF share these checks: capture type, MMAP memory and an existing index.
        if (v->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || v->memory != V4L2_MEMORY_MMAP ||
            v->index >= node->buffers.size())
            return fail(EINVAL);
        Buffer& buf = node->buffers[v->index];
        if (request == VIDIOC_QBUF) {
            // A buffer that is already queued or done is rejected, and the attempt is logged.
            if (buf.queued || buf.done) {
                logCall("ioctl %d %s index=%u queued twice", fd, name, v->index);
                return fail(EINVAL);
            }
            buf.queued = true;
            node->queued.push_back(v->index);
            // In "none" pacing the buffer completes at once while streaming; before STREAMON,
            // queued buffers wait for it.
            if (node->streaming && node->pacing_mode == "none")
                completeOne(*node, fd);
        }
        v->length = static_cast<std::uint32_t>(buf.length);
        // Buffer 2 gets offset 0x2000000; mmap shifts the offset back to find the buffer.
        v->m.offset = v->index << kOffsetShift;
        v->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (buf.queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                   (buf.done ? V4L2_BUF_FLAG_DONE : 0);
        v->field = V4L2_FIELD_NONE;
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* v = static_cast<v4l2_buffer*>(arg);
        if (v->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || v->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        // With nothing done, this fails with EINVAL when not streaming and with EAGAIN for a
        // descriptor opened O_NONBLOCK. Otherwise it waits, and the wait releases g_mutex until a
        // completion or a stop.
        while (node->done.empty()) {
            if (!node->streaming)
                return fail(EINVAL);
            if (node->nonblocking)
                return fail(EAGAIN);
            g_frame.wait(lock);
        }
        const std::uint32_t index = node->done.front();
        node->done.erase(node->done.begin());
        std::uint64_t count;
        // Takes one from the eventfd's semaphore count, keeping that count equal to the length of
        // the done list.
        if (::read(fd, &count, sizeof count) != sizeof count) {
            // the counter always holds one per done buffer
        }
        Buffer& buf = node->buffers[index];
        buf.done = buf.queued = false;
        // Scripted index and bytesused change only what is reported; the real index still drives
        // the buffer's state and offset.
        v->index = node->dq_index >= 0 ? static_cast<std::uint32_t>(node->dq_index) : index;
        v->bytesused = node->dq_bytesused >= 0 ? static_cast<std::uint32_t>(node->dq_bytesused)
                                               : static_cast<std::uint32_t>(buf.length);
        v->length = static_cast<std::uint32_t>(buf.length);
        v->m.offset = index << kOffsetShift;
        v->field = V4L2_FIELD_NONE;
        // Counts dequeues on this node from 0; neither STREAMOFF nor REQBUFS resets it.
        v->sequence = node->sequence++;
        v->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_MAPPED;
        timespec now{};
        // Stamped at dequeue from the monotonic clock, matching V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC.
        clock_gettime(CLOCK_MONOTONIC, &now);
        v->timestamp.tv_sec = now.tv_sec;
        v->timestamp.tv_usec = now.tv_nsec / 1000;
        logCall("ioctl %d %s index=%u bytesused=%u", fd, name, v->index, v->bytesused);
        return 0;
    }
    case VIDIOC_STREAMON: {
        logCall("ioctl %d %s", fd, name);
        // STREAMON without buffers fails; a second STREAMON succeeds without doing anything.
        if (node->buffers.empty())
            return fail(EINVAL);
        if (node->streaming)
            return 0;
        node->streaming = true;
        const std::string& mode = node->pacing_mode;
        if (mode == "none") {
            // Completes every buffer already queued, all at once.
            while (completeOne(*node, fd)) {
            }
        } else if (mode == "rate") {
            startPacer(node, fd);
        }
        return 0;
    }
    case VIDIOC_STREAMOFF: {
        logCall("ioctl %d %s", fd, name);
        // Succeeds even when not streaming. The eventfd is non-blocking, so this loop reads until
        // it is empty and leaves the descriptor unreadable.
        stopStreaming(node, lock);
        std::uint64_t count;
        while (::read(fd, &count, sizeof count) == sizeof count) {
        }
        return 0;
    }
    case VIDIOC_G_INPUT:
        logCall("ioctl %d %s", fd, name);
        *static_cast<int*>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT:
        logCall("ioctl %d %s %d", fd, name, *static_cast<int*>(arg));
        return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);
    case VIDIOC_ENUMINPUT: {
        auto* in = static_cast<v4l2_input*>(arg);
        logCall("ioctl %d %s index=%u", fd, name, in->index);
        if (in->index != 0)
            return fail(EINVAL);
        copyText(in->name, sizeof in->name, "Camera 1");
        in->type = V4L2_INPUT_TYPE_CAMERA;
        in->std = 0;
        return 0;
    }
    default:
        // Reached by requests without a name above, and by named ones this switch does not handle.
        logCall("ioctl %d %s 0x%lx -> ENOTTY", fd, name, request);
        return fail(ENOTTY);
    }
}

bool isVideoPath(const char* path)
{
    // A prefix match: "/dev/video0" and "/dev/video10" both pass, and only such paths reach the
    // scenario.
    return path && std::strncmp(path, "/dev/video", 10) == 0;
}

// Opens a scripted node: -2 when `path` is not scripted.
int openNode(const char* path, int flags)
{
    // A device node is never created: an open that may create is the test
    // laying its placeholder file.
    if (!isVideoPath(path) || (flags & (O_CREAT | O_TMPFILE)))
        return -2;
    // The scenario is read again at every open of a video path.
    json config = nodeScenario(path);
    if (config.is_null())
        return -2;
    // Fails the open before any descriptor is created.
    if (config.contains("open_errno")) {
        logCall("open %s -> errno %d", path, config["open_errno"].get<int>());
        return fail(config["open_errno"].get<int>());
    }
    // Always semaphore and non-blocking, whatever the client's flags, so the double's own reads
    // never block; the client's O_NONBLOCK is recorded for DQBUF alone, and close-on-exec follows
    // O_CLOEXEC.
    const int fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
    if (fd < 0)
        return -1;
    auto node = std::make_shared<Node>();
    node->path = path;
    node->config = std::move(config);
    node->nonblocking = flags & O_NONBLOCK;
    // Maps request names such as "VIDIOC_S_FMT" to the errno that request returns on this node.
    const json errors = node->config.value("errno", json::object());
    for (const auto& [request, error] : errors.items())
        node->errors[request] = error.get<int>();
    node->pacing_mode = node->config.value("pacing", "rate");
    node->mmap_errno = node->config.value("mmap_errno", 0);
    const json dq = node->config.value("dqbuf", json::object());
    node->dq_index = dq.value("index", std::int64_t{-1});
    // "dqbuf"."bytesused" takes precedence over "buffers"."bytesused"; -1 reports the buffer's
    // real length.
    node->dq_bytesused =
        dq.value("bytesused", node->config.value("buffers", json::object()).value("bytesused", std::int64_t{-1}));
    // The initial format is the first format's fourcc (YUYV if it has none) and its first size;
    // with no formats the node starts at 0 and 0x0.
    if (auto f = formatsOf(*node); !f.empty()) {
        node->pixelformat = fourcc(f[0].value("fourcc", "YUYV"));
        const json sizes = f[0].value("sizes", json::array());
        if (!sizes.empty()) {
            node->width = sizes[0].value("width", 0u);
            node->height = sizes[0].value("height", 0u);
        }
    }
    const json parm = node->config.value("parm", json::object());
    // "parm"."rate" is [numerator, denominator], default [1, 30].
    const json rate = parm.value("rate", json::array({1, 30}));
    node->rate_num = rate[0];
    node->rate_den = rate[1];
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Registered only once fully built, so other threads never see a half-made node.
        g_nodes[fd] = node;
    }
    logCall("open %s flags=0x%x -> %d", path, static_cast<unsigned>(flags), fd);
    return fd;
}

// The C API passes a mode only with creating flags, so it is read only then.
int modeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, int) : 0;
}

// Neither a valid descriptor nor AT_FDCWD.
constexpr int kNoDirectory = -1000;  // open() rather than openat()

// A scripted node, or the C library's own open of `path`.
int openPath(int dirfd, const char* path, int flags, int mode)
{
    // -2 means not scripted; -1 is a real failure with errno already set.
    const int fd = openNode(path, flags);
    if (fd != -2)
        return fd;
    return dirfd == kNoDirectory ? libc().open(path, flags, mode) : libc().openat(dirfd, path, flags, mode);
}

}  // namespace

// The mode argument is there only when the flags may create a file.
#define TARVEX_MODE_ARG(flags) \
    va_list args;                 \
    va_start(args, flags);        \
    const int mode = modeOf(flags, args); \
    va_end(args)

extern "C" {

// All four open entry points go through openPath. The path is matched as a string, so a relative
// path given to openat is never scripted.
int open(const char* path, int flags, ...)
{
    TARVEX_MODE_ARG(flags);
    return openPath(kNoDirectory, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    TARVEX_MODE_ARG(flags);
    return openPath(kNoDirectory, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    TARVEX_MODE_ARG(flags);
    return openPath(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    TARVEX_MODE_ARG(flags);
    return openPath(dirfd, path, flags, mode);
}

// glibc's fortified open variants take no mode argument, so 0 is passed on.
int __open_2(const char* path, int flags)
{
    return openPath(kNoDirectory, path, flags, 0);
}

int __open64_2(const char* path, int flags)
{
    return openPath(kNoDirectory, path, flags, 0);
}

// Unregisters the node first so that no new ioctl can find it, then stops streaming (joining any
// pacer) and frees the buffers. The log line is written outside g_mutex, and the descriptor, the
// eventfd for a scripted node, is always closed by the C library.
int close(int fd)
{
    std::shared_ptr<Node> node;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        auto it = g_nodes.find(fd);
        if (it != g_nodes.end()) {
            node = it->second;
            g_nodes.erase(it);
            stopStreaming(node, lock);
            freeBuffers(*node);
        }
    }
    if (node)
        logCall("close %d", fd);
    return libc().close(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    // Every V4L2 request passes a pointer, so exactly one pointer argument is read.
    void* arg = va_arg(args, void*);
    va_end(args);
    if (auto node = nodeOf(fd))
        return doIoctl(node, fd, request, arg);
    return libc().ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
    // Anonymous mappings (negative fd) skip the node lookup.
    auto node = fd >= 0 ? nodeOf(fd) : nullptr;
    if (!node)
        return libc().mmap(addr, length, prot, flags, fd, offset);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The high bits of the offset select the buffer: 0x3000000 gives index 3. The length may not
    // exceed that buffer's length, and a scripted mmap_errno fails every buffer mapping.
    const auto index = static_cast<std::uint32_t>(static_cast<std::uint64_t>(offset) >> kOffsetShift);
    if (index >= node->buffers.size() || length > node->buffers[index].length || node->mmap_errno) {
        const int error = node->mmap_errno ? node->mmap_errno : EINVAL;
        logCall("mmap %d index=%u length=%zu -> errno %d", fd, index, length, error);
        errno = error;
        return MAP_FAILED;
    }
    // Maps the buffer's memfd at offset 0 with the client's protection and flags; with MAP_SHARED
    // the client sees the pages the double filled.
    void* p = libc().mmap(addr, length, prot, flags, node->buffers[index].memfd, 0);
    if (p != MAP_FAILED) {
        g_mappings[p] = {fd, index, length};
        g_any_mapping = true;
    }
    logCall("mmap %d index=%u length=%zu", fd, index, length);
    return p;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
    // Goes through the same buffer lookup as mmap.
    return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept
{
    // Buffer mappings are only looked up and logged; every call, including one for a buffer, is
    // passed on to the C library's munmap.
    if (g_any_mapping) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_mappings.find(addr);
        if (it != g_mappings.end()) {
            logCall("munmap %d index=%u length=%zu mapped=%zu", it->second.fd, it->second.index, length,
                    it->second.length);
            g_mappings.erase(it);
        }
    }
    return libc().munmap(addr, length);
}

}  // extern "C"
