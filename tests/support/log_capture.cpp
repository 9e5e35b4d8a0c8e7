/*
 * Swaps tarvex::Logger's back end for a recorder while the object lives and puts the previous back
 * end back on destruction. The sink holds its own shared_ptr to the line store and appends each
 * level and text under the store's mutex. The query methods all work on the copy that lines()
 * takes under that mutex.
 */
#include "log_capture.h"

namespace testsupport {

namespace {

class RecordingLogger final : public tarvex::LoggerI {
public:
    using Sink = std::function<void(tarvex::level, const char*)>;
    explicit RecordingLogger(Sink sink) : m_sink(std::move(sink)) {}
    void log(tarvex::level lvl, const char* text) override { m_sink(lvl, text); }
    void flush() override {}

private:
    Sink m_sink;
};

}  // namespace

LogCapture::LogCapture() : m_shared(std::make_shared<Shared>())
{
    auto shared = m_shared;
    auto sink = [shared](tarvex::level lvl, const char* text) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->lines.push_back({lvl, text});
    };
    std::lock_guard<std::mutex> lock(tarvex::Logger::_mutex);
    // The previous back end, which may be empty, is kept until the destructor. Captures therefore
    // nest when they are destroyed in reverse order.
    m_previous = std::move(tarvex::Logger::_ilogger);
    tarvex::Logger::_ilogger = std::make_unique<RecordingLogger>(sink);
}

LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> lock(tarvex::Logger::_mutex);
    tarvex::Logger::_ilogger = std::move(m_previous);
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->lines;
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    // Each call copies the whole list once; texts keeps only the text and drops the levels.
    for (const auto& l : lines())
        out.push_back(l.text);
    return out;
}

bool LogCapture::contains(tarvex::level lvl, const std::string& fragment) const
{
    for (const auto& l : lines())
        if (l.lvl == lvl && l.text.find(fragment) != std::string::npos)
            return true;
    return false;
}

bool LogCapture::contains(const std::string& fragment) const
{
    // Matches at any level.
    for (const auto& l : lines())
        if (l.text.find(fragment) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->lines.clear();
}

}  // namespace testsupport
