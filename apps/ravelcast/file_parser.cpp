/*
 * Reads numbered sample files one at a time into memory and stamps each with a time that grows by
 * a fixed step of 1000000 divided by the rate.
 */
#include "file_parser.h"

#include <fstream>
#include <iterator>

FileParser::FileParser(std::string directory, std::string extension, unsigned samplesPerSecond, bool loop)
    : m_directory(std::move(directory)),
      m_extension(std::move(extension)),
      m_sampleDuration(samplesPerSecond == 0 ? 0 : 1000000u / samplesPerSecond),
      m_loop(loop)
{
}

void FileParser::start()
{
    // So that the first sample loaded gets time 0 (arithmetic modulo 2^64).
    m_sampleTime = 0 - m_sampleDuration;
    loadNextSample();
}

void FileParser::stop()
{
    m_sample.clear();
    m_counter = -1;
    m_sampleTime = 0;
}

void FileParser::loadNextSample()
{
    // At most two passes: the next number, then file 0 when looping.
    for (;;) {
        ++m_counter;
        const std::string name = m_directory + "/sample-" + std::to_string(m_counter) + m_extension;
        std::ifstream file(name, std::ios::binary);
        if (!file) {
            // Restarting only when the failed number is not 0 ends the loop if sample-0 itself is
            // missing.
            if (m_loop && m_counter != 0) {
                m_counter = -1;
                continue;
            }
            m_sample.clear();
            return;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        m_sample.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
            m_sample[i] = static_cast<std::byte>(bytes[i]);
        // Time moves only on a successful load, giving 0, 20000, 40000 at 50 per second, and it
        // keeps rising after a loop restart.
        m_sampleTime += m_sampleDuration;
        return;
    }
}
