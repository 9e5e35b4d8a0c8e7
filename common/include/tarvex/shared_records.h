#pragma once
// The two records the programs share, and their static accessors. Each call
// maps the segment, locks it, copies or compares-and-stores, unlocks, unmaps.

#include <cstdint>

namespace tarvex {

enum class StateSource : uint8_t { Updater = 1, FlightClient = 4, None = 254 };

// Segment "external_module": the status panel's inputs.
struct ExternalModuleData {
    uint8_t selected_sim;      // 0 automatic, 1 or 2
    uint8_t reserved;
    uint8_t power_sim_enable;  // flight-link client asks for SIM power
    uint8_t no_data;           // set by the client, cleared by the uplink manager
    uint8_t data_network;
    uint8_t data_fc;
    uint8_t state_source;      // StateSource
    uint8_t state;
    uint64_t timeout;          // SIM countdown in seconds
    char state_str[21];
    char status_str[21];
    char id_str[6];
};
static_assert(sizeof(ExternalModuleData) == 64, "ExternalModuleData is 64 bytes");

// Segment "modem": the modem identity, 0 until known.
struct ModemData {
    uint64_t imei;
};
static_assert(sizeof(ModemData) == 8, "ModemData is 8 bytes");

inline constexpr const char* kExternalModuleSegment = "external_module";
inline constexpr const char* kModemSegment = "modem";

class SharedExternalModule {
public:
    static int read(ExternalModuleData& data);         // 0, or -1 on failure
    static int write(const ExternalModuleData& data);  // 0, or -1 on failure

    // Each stores only when the value differs. Texts longer than their field
    // (20, 20 and 5 characters) are cut to it.
    static void updateStateStr(const char* text);
    static void updateStatusStr(const char* text);
    static void updateIdStr(const char* text);
    static void updatePowerSimEnable(unsigned char value);
    static void updateNoData(unsigned char value);
    static void updateDataNetwork(unsigned char value);
    static void updateDataFc(unsigned char value);
    static void updateState(unsigned char source, unsigned char state);
};

class SharedModemData {
public:
    static int read(ModemData& data);
    static int write(const ModemData& data);
    // Reads once a second until the identity is non-zero.
    static int waitForRead(ModemData& data);
};

}  // namespace tarvex
