// libgpio-double.so: the libgpiod v1 functions that the product calls,
// defined over a simulated chip kept in files (see gpio_double.h for the
// layout and for how a test drives it). Preloaded, it takes the place of the
// real libgpiod, so the product's GPIO code runs unchanged.

#include <gpiod.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Handle for one line, created on demand and owned by its chip's map. direction is this process's
// own record of holding the line; the .request file is the record that other processes see.
struct gpiod_line {
    gpiod_chip* chip = nullptr;
    unsigned offset = 0;
    int direction = 0;  // 0 not requested, else GPIOD_LINE_DIRECTION_INPUT/OUTPUT
    std::string consumer;
    // The level this process last drove, normalised to 0 or 1; gpiod_line_get_value answers
    // outputs from it instead of rereading the file.
    int last_value = 0;
};

// Lines sit behind unique_ptr, so a handle returned by gpiod_chip_get_line keeps its address when
// later offsets are added to the map. gpiod_chip_close deletes the chip and every line it holds.
struct gpiod_chip {
    std::string name;
    unsigned num_lines = 0;
    std::map<unsigned, std::unique_ptr<gpiod_line>> lines;
};

namespace {

// One lock serialises every entry point that touches line state or state files within this
// process; it does not coordinate with other processes.
std::mutex g_mutex;

std::string stateDir()
{
    const char* d = std::getenv("TARVEX_GPIO_DOUBLE_DIR");
    return d && *d ? d : "/tmp/gpio-double";
}

std::string linePath(const gpiod_line* line, const char* suffix)
{
    return stateDir() + "/" + line->chip->name + "/" + std::to_string(line->offset) + suffix;
}

// Reads at most 256 bytes. A missing file gives "", which callers treat as level 0 or as a free
// line.
std::string readFile(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        std::fclose(f);
    }
    return text;
}

// Creates the state folder, then the chip folder, ignoring mkdir errors for folders that already
// exist. It writes beside the target and then renames, so readers see either the old contents or
// the new ones. The pid suffix keeps two processes from sharing one temp file.
void writeFile(const std::string& path, const std::string& text)
{
    mkdir(stateDir().c_str(), 0755);
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
}

// Number of lines of the named chip; 0 when there is no such chip.
unsigned chipLines(const std::string& name)
{
    const std::string list = readFile(stateDir() + "/chips");
    // Without a chips file, any "gpiochip" followed by one or more digits, and nothing else, has
    // 64 lines: "gpiochip3" gives 64, while "gpiochip" or "gpiochipA" gives 0.
    if (list.empty()) {
        if (name.rfind("gpiochip", 0) != 0 || name.size() == 8)
            return 0;
        for (size_t i = 8; i < name.size(); ++i)
            if (name[i] < '0' || name[i] > '9')
                return 0;
        return 64;
    }
    // Otherwise rows are scanned as "<name> <count>", and the first row whose name matches wins.
    // For example, "gpiochip1 16" gives 16, and an unlisted name gives 0.
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos)
            end = list.size();
        const std::string row = list.substr(pos, end - pos);
        const size_t space = row.find(' ');
        if (space != std::string::npos && row.substr(0, space) == name)
            return static_cast<unsigned>(std::atoi(row.c_str() + space + 1));
        pos = end + 1;
    }
    return 0;
}

// Reopens the log with O_APPEND on every call, so each row goes to the end of the file even when
// several processes log.
void logWrite(const gpiod_line* line, int value, const char* kind)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char row[256];
    // The timestamp is in nanoseconds: tv_sec 2 with tv_nsec 5 gives 2000000005.
    int n = std::snprintf(row, sizeof row, "%lld %s %u %d %s\n",
                          static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec, line->chip->name.c_str(),
                          line->offset, value, kind);
    mkdir(stateDir().c_str(), 0755);
    int fd = ::open((stateDir() + "/writes.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (::write(fd, row, static_cast<size_t>(n)) != n) {
        }
        ::close(fd);
    }
}

void driveLevel(gpiod_line* line, int value, const char* kind)
{
    // Any nonzero value becomes 1 (5 becomes 1). Memory, the .value file and the log are updated
    // with that same normalised level.
    line->last_value = value ? 1 : 0;
    writeFile(linePath(line, ".value"), value ? "1\n" : "0\n");
    logWrite(line, line->last_value, kind);
}

// Caller holds g_mutex. The line is busy if this handle already holds it or if any .request file
// exists, including one from another process or from a test's hold(). A busy line fails with EBUSY
// and leaves all state unchanged.
int requestLocked(gpiod_line* line, const char* consumer, int direction, int default_val)
{
    if (line->direction != 0 || !readFile(linePath(line, ".request")).empty()) {
        errno = EBUSY;
        return -1;
    }
    line->direction = direction;
    line->consumer = consumer ? consumer : "";
    writeFile(linePath(line, ".request"),
              line->consumer + (direction == GPIOD_LINE_DIRECTION_OUTPUT ? " output\n" : " input\n"));
    // Only outputs drive a level at request time. The log marks it "request", so tests can tell
    // the default level from later sets.
    if (direction == GPIOD_LINE_DIRECTION_OUTPUT)
        driveLevel(line, default_val, "request");
    return 0;
}

void releaseLocked(gpiod_line* line)
{
    // Removes the .request file only when this handle holds the line, so releasing an unheld line
    // leaves another holder's file alone. The .value file stays, so the last driven level remains
    // visible to tests.
    if (line->direction == 0)
        return;
    line->direction = 0;
    line->consumer.clear();
    std::remove(linePath(line, ".request").c_str());
}

}  // namespace

extern "C" {

gpiod_chip* gpiod_chip_open_by_name(const char* name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null name, or a chip that chipLines reports with 0 lines, fails with ENOENT. The caller
    // owns the returned chip and hands it back through gpiod_chip_close.
    const unsigned lines = name ? chipLines(name) : 0;
    if (lines == 0) {
        errno = ENOENT;
        return nullptr;
    }
    auto* chip = new gpiod_chip;
    chip->name = name;
    chip->num_lines = lines;
    return chip;
}

gpiod_chip* gpiod_chip_open(const char* path)
{
    // Only paths under "/dev/" are accepted: "/dev/gpiochip2" opens the chip named "gpiochip2".
    if (!path || std::strncmp(path, "/dev/", 5) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    return gpiod_chip_open_by_name(path + 5);
}

void gpiod_chip_close(gpiod_chip* chip)
{
    if (!chip)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Releasing every held line removes this process's .request files, so closing a chip frees its
    // lines for other processes.
    for (auto& [offset, line] : chip->lines)
        releaseLocked(line.get());
    delete chip;
}

const char* gpiod_chip_name(gpiod_chip* chip) { return chip->name.c_str(); }
// The label is the name, because the simulated chip keeps no separate label.
const char* gpiod_chip_label(gpiod_chip* chip) { return chip->name.c_str(); }
unsigned int gpiod_chip_num_lines(gpiod_chip* chip) { return chip->num_lines; }

gpiod_line* gpiod_chip_get_line(gpiod_chip* chip, unsigned int offset)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // With 64 lines, offset 63 is valid and 64 fails with EINVAL. Repeated calls for one offset
    // return the same handle.
    if (!chip || offset >= chip->num_lines) {
        errno = EINVAL;
        return nullptr;
    }
    auto& slot = chip->lines[offset];
    if (!slot) {
        slot = std::make_unique<gpiod_line>();
        slot->chip = chip;
        slot->offset = offset;
    }
    return slot.get();
}

gpiod_chip* gpiod_line_get_chip(gpiod_line* line) { return line->chip; }
unsigned int gpiod_line_offset(gpiod_line* line) { return line->offset; }
int gpiod_line_direction(gpiod_line* line)
{
    // An unrequested line reports input.
    return line->direction == GPIOD_LINE_DIRECTION_OUTPUT ? GPIOD_LINE_DIRECTION_OUTPUT : GPIOD_LINE_DIRECTION_INPUT;
}
const char* gpiod_line_consumer(gpiod_line* line)
{
    return line->direction ? line->consumer.c_str() : nullptr;
}
bool gpiod_line_is_requested(gpiod_line* line) { return line->direction != 0; }

int gpiod_line_request_input(gpiod_line* line, const char* consumer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return requestLocked(line, consumer, GPIOD_LINE_DIRECTION_INPUT, 0);
}

int gpiod_line_request_output(gpiod_line* line, const char* consumer, int default_val)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return requestLocked(line, consumer, GPIOD_LINE_DIRECTION_OUTPUT, default_val);
}

int gpiod_line_request(gpiod_line* line, const gpiod_line_request_config* config, int default_val)
{
    // Only request_type is mapped, with AS_IS treated as input; the other fields of config apart
    // from consumer are not consulted.
    if (!config) {
        errno = EINVAL;
        return -1;
    }
    if (config->request_type == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT)
        return gpiod_line_request_output(line, config->consumer, default_val);
    if (config->request_type == GPIOD_LINE_REQUEST_DIRECTION_INPUT ||
        config->request_type == GPIOD_LINE_REQUEST_DIRECTION_AS_IS)
        return gpiod_line_request_input(line, config->consumer);
    errno = EINVAL;  // edge events are not simulated
    return -1;
}

void gpiod_line_release(gpiod_line* line)
{
    // A null line is ignored.
    if (!line)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    releaseLocked(line);
}

int gpiod_line_get_value(gpiod_line* line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // An unrequested line fails with EPERM. An input rereads its file on every call, so a test's
    // setInput between calls is seen. A missing file, or one whose text does not start with '1',
    // reads 0.
    if (line->direction == 0) {
        errno = EPERM;
        return -1;
    }
    if (line->direction == GPIOD_LINE_DIRECTION_OUTPUT)
        return line->last_value;
    const std::string text = readFile(linePath(line, ".value"));
    return !text.empty() && text[0] == '1' ? 1 : 0;
}

int gpiod_line_set_value(gpiod_line* line, int value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Inputs and unrequested lines both fail with EPERM; only a held output can be driven.
    if (line->direction != GPIOD_LINE_DIRECTION_OUTPUT) {
        errno = EPERM;
        return -1;
    }
    driveLevel(line, value, "set");
    return 0;
}

}  // extern "C"
