#pragma once
// A source of samples for the stream's pump: one sample at a time, each with
// a time in microseconds on the source's own time line. All calls come from
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class StreamSource {
public:
    // Makes the source ready; a file source loads its first sample.
    virtual void start() = 0;
    // Releases what start() took.
    virtual void stop() = 0;
    // Replaces the current sample by the next one and advances the time.
    virtual void loadNextSample() = 0;
    // The same, waiting at most `timeoutUs` microseconds for outside input;
    // false (the sample unchanged) when nothing new came in time. A source
    // whose loads never wait loads at once.
    virtual bool loadNextSampleWithin(std::uint64_t timeoutUs)
    {
        (void)timeoutUs;
        loadNextSample();
        return true;
    }
    virtual std::uint64_t getSampleTime() = 0;
    virtual std::uint64_t getSampleDuration() = 0;
    virtual std::vector<std::byte> getSample() = 0;
    // Ends a load that waits for outside input, from another thread; a
    // source whose loads never wait ignores it.
    virtual void interrupt() {}
    // What keeps the source from delivering samples, for the status lines;
    // empty when nothing does. Safe from any thread.
    virtual std::string fault() const { return {}; }

protected:
    // Sources are owned by shared pointers made for their concrete class.
    ~StreamSource() = default;
};
