// A viewer's "bitrate" channel text: any bytes, never a crash or an
// undefined conversion; whatever is accepted fits the report's 32 bits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bitrate_report.h"
#include "fuzz_quiet_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string error;
    const auto report = parseBitrateReport(std::string(reinterpret_cast<const char*>(data), size), error);
    if (report && report->enabled != 1)
        __builtin_trap();
    if (!report && error.empty())
        __builtin_trap();
    return 0;
}
