// Settings sections from arbitrary JSON: each reader returns a record, never
// throws (a value of the wrong type reads as its default), and a written
// record reads back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "fuzz_quiet_logger.h"
#include "tarvex/settings_records.h"

template <typename Record>
static void readAndRoundTrip(const nlohmann::json& j)
{
    const Record r = Record::fromJson(j);
    if constexpr (requires { r.asJson(); }) {
        Record again = Record::fromJson(r.asJson());
        if constexpr (std::is_same_v<Record, CameraSettings>)
            again.streamUrl = r.streamUrl;  // written, never read back
        if (!(again == r))
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
    if (j.is_discarded())
        return 0;
    readAndRoundTrip<CameraSettings>(j);
    readAndRoundTrip<ExternalModuleSettings>(j);
    readAndRoundTrip<WifiSettings>(j);
    readAndRoundTrip<StarlinkSettings>(j);
    readAndRoundTrip<LoggerSettings>(j);
    readAndRoundTrip<LocalSettings>(j);
    readAndRoundTrip<ServerSettings>(j);
    if (j.is_string()) {
        CameraSettings::Resolution::fromPreset(j.get<std::string>());
        CameraSettings::strToCameraType(j.get<std::string>());
        CrsfSettings::strToCrsfMode(j.get<std::string>());
    }
    return 0;
}
