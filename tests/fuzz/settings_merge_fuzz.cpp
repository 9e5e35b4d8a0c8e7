// The server's settings as they reach the store: JSON text merged into the
// whole document, or a patch merged into one value and stored encrypted.
// Whatever the text, no getter throws (a value of the wrong type reads as its
// default), and an encrypted value reads back exactly as merged. The first
// byte picks the road; the store never writes its file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quiet_logger.h"
#include "tarvex/logger.h"
#include "tarvex/parameters.h"

namespace {

void readEverything(const Parameters& params)
{
    params.loggerSettings();
    params.wifiSettings();
    params.localSettings();
    params.starlinkSettings();
    params.externalModuleSettings();
    params.cameraSettings();
    params.serverSettings();
    params.camUrl();
    params.crsfSerialPath();
    params.crsfMode();
    params.crsfBaud();
    params.mavSerialPath();
    params.mavBaud();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        tarvex::Logger::_ilogger = std::make_unique<QuietLogger>();
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const nlohmann::json patch = nlohmann::json::parse(text, nullptr, false);
    // Numbers beyond a double (1e400) do not survive the text form; the
    // value stored encrypted is that text.
    if (patch.is_discarded() || nlohmann::json::parse(patch.dump()) != patch)
        return 0;

    // A path under a root that cannot exist: nothing is read or written.
    Parameters params("/proc/tarvex-fuzz-root/params.json", true);
    params.merge(R"({"mavBaud": 57600, "loggerSettings": {"logLevel": 2}})");
    if (data[0] % 2 == 0) {
        params.merge(text);
        readEverything(params);
        return 0;
    }
    // Encrypted: stored as exactly {"data", "encrypted"}, read back decrypted.
    const char* key = data[0] % 4 == 1 ? "serverSettings" : "wifiSettings";
    nlohmann::json expected = params.get_json_value(key);
    expected.merge_patch(patch);
    params.merge(key, patch, true);
    const nlohmann::json stored = params.asJson()[key];
    if (!stored.is_object() || stored.size() != 2 || !stored.value("encrypted", false))
        __builtin_trap();
    if (params.get_json_value(key) != expected)
        __builtin_trap();
    readEverything(params);
    return 0;
}
