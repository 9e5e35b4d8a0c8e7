#pragma once
// Numbered sample files <directory>/sample-<n><extension>, one sample each,
// a fixed duration apart. With loop set the files start again at 0 when the
// next number is missing, and the time line goes on.

#include <string>

#include "stream_source.h"

class FileParser : public StreamSource {
public:
    FileParser(std::string directory, std::string extension, unsigned samplesPerSecond, bool loop);
    virtual ~FileParser() = default;

    void start() override;
    void stop() override;
    void loadNextSample() override;
    std::uint64_t getSampleTime() override { return m_sampleTime; }
    std::uint64_t getSampleDuration() override { return m_sampleDuration; }
    std::vector<std::byte> getSample() override { return m_sample; }

private:
    std::string m_directory;
    std::string m_extension;
    std::uint64_t m_sampleDuration;
    std::uint64_t m_sampleTime = 0;
    int m_counter = -1;
    bool m_loop;
    std::vector<std::byte> m_sample;
};

// Opus frames in /<directory>/sample-<n>.opus.
class OPUSFileParser final : public FileParser {
public:
    OPUSFileParser(std::string directory, bool loop, unsigned samplesPerSecond = 50)
        : FileParser(std::move(directory), ".opus", samplesPerSecond, loop)
    {
    }
};
