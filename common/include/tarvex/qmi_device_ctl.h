#pragma once
// QMIDeviceCtl: a synchronous front over libqmi-glib for one QMI modem.
//
// Constructing it starts a GLib main loop on a thread of its own, on a main
// context of its own that the loop thread pushes as its thread-default, opens the QMI control device, allocates a
// DMS, WDS, UIM and NAS client, reads the IMEI and publishes it in the "modem"
// shared-memory segment. Destroying it releases the clients, closes the device
// and stops the loop. Modem trouble never throws: a missing device or client
// shows as a zero result, and every operation returns within its 5 s wait.
//
// Promises that callers rely on:
// - every call into libqmi, and every completion callback, runs on the loop
//   thread and its own main context (libqmi is not thread-safe, and a task
//   left on a context that another controller runs would reach freed memory);
// - each request carries its own token, so a reply that comes after its wait
//   gave up neither completes nor changes the result of a later request;
// - destruction cancels what is still pending and lets those callbacks and
//   its own clean-up run before the loop stops, so no callback outlives its
//   controller.
// Operations are called one at a time, from one thread. The calling thread
// must not push a thread-default main context of its own.

#include <libqmi-glib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tarvex/modem_ctl.h"

class QMIDeviceCtl final : public ModemCtlI {
public:
    // ---- WDS (data connection) ----
    struct AutoconnectSettings {
        uint32_t status = 0;   // 0 disabled, 1 enabled, 2 paused
        uint32_t roaming = 0;  // 0 allowed, 1 home network only
    };
    struct CurrentSettings {
        uint32_t ipFamily = 0;
        uint32_t ipv4Address = 0;  // first byte of the dotted form is the most significant
        uint32_t ipv4SubnetMask = 0;
        uint32_t ipv4Gateway = 0;
    };

    // ---- UIM (SIM cards) ----
    struct CardStatus {
        struct Card {
            uint32_t cardState = 0;  // 0 absent, 1 present, 2 error
            uint32_t upinState = 0;
        };
        uint16_t indexGwPrimary = 0;
        uint16_t index1xPrimary = 0;
        uint16_t indexGwSecondary = 0;
        uint16_t index1xSecondary = 0;
        std::vector<Card> cards;  // one per card, in reply order (slot i + 1)
    };

    // ---- NAS ----
    struct ServingSystem {
        uint32_t registrationState = 0;  // 1 registered
        uint32_t csAttachState = 0;
        uint32_t psAttachState = 0;
        uint32_t selectedNetwork = 0;
    };

    struct SignalStrength {
        struct Strength {
            int32_t radioInterface = 0;
            int8_t strength = 0;
        };
        struct Rssi {
            int32_t radioInterface = 0;
            uint8_t rssi = 0;  // magnitude: the RSSI is minus this, in dBm
        };
        struct Ecio {
            int32_t radioInterface = 0;
            double ecio = 0;
        };
        int32_t radioInterface = -1;
        int8_t strength = -128;
        std::optional<int32_t> io;
        std::optional<double> sinr;  // the EV-DO SINR level number, not dB
        std::optional<int8_t> rsrq;
        std::optional<double> lteSnr;
        std::optional<int16_t> lteRsrp;
        std::vector<Strength> strengthList;
        std::vector<Rssi> rssiList;
        std::vector<Ecio> ecioList;
    };

    struct SignalInfo {
        struct Cdma {
            int8_t rssi = 0;
            double ecio = 0;
        };
        struct Hdr {
            int8_t rssi = 0;
            double ecio = 0;
            int32_t io = 0;
            double sinr = 0;
        };
        struct Gsm {
            int8_t rssi = 0;
        };
        struct Wcdma {
            int8_t rssi = 0;
            double ecio = 0;
        };
        struct Lte {
            int8_t rssi = 0;
            int8_t rsrq = 0;
            int16_t rsrp = 0;
            double snr = 0;
        };
        struct Tdma {
            int8_t rscp = 0;
            std::optional<int32_t> extRssi;
            std::optional<int32_t> extRscp;
            std::optional<int32_t> extEcio;
            std::optional<int32_t> extSinr;
        };
        struct Nr5g {
            int16_t rsrp = 0;
            double snr = 0;
            std::optional<int16_t> rsrq;
        };
        std::optional<Cdma> cdma;
        std::optional<Hdr> hdr;
        std::optional<Gsm> gsm;
        std::optional<Wcdma> wcdma;
        std::optional<Lte> lte;
        std::optional<Tdma> tdma;
        std::optional<Nr5g> nr5g;
    };

    struct TechnologyPreference {
        uint32_t activeMask = 0;
        uint32_t duration = 0;
        std::string activeText;    // the mask's technology names
        std::string durationText;
        bool persistentValid = false;
        uint32_t persistentMask = 0;
    };

    struct RfBandInfo {
        struct Band {
            int32_t radioInterface = 0;
            uint32_t activeBandClass = 0;
            uint16_t activeChannel = 0;
            std::string radioInterfaceName;
            std::string activeBandClassName;
        };
        struct ExtendedBand {
            int32_t radioInterface = 0;
            uint32_t activeBandClass = 0;
            uint32_t activeChannel = 0;
            std::string radioInterfaceName;
            std::string activeBandClassName;
        };
        struct Bandwidth {
            int32_t radioInterface = 0;
            uint32_t bandwidth = 0;
            std::string radioInterfaceName;
            std::string bandwidthName;
        };
        std::vector<Band> bands;
        std::vector<ExtendedBand> extendedBands;
        std::vector<Bandwidth> bandwidths;
    };

    struct OperatorName {
        struct PlmnName {
            uint32_t encoding = 0;  // 0 GSM 7-bit, 1 UCS-2
            uint32_t countryInitials = 0;
            uint32_t longNameSpareBits = 0;
            uint32_t shortNameSpareBits = 0;
            std::string longName;   // empty when it does not decode
            std::string shortName;
        };
        struct Plmn {
            std::string mcc;
            std::string mnc;  // as received: a two-digit code keeps its "F" filler
            uint16_t lac1 = 0;
            uint16_t lac2 = 0;
            uint8_t pnnRecord = 0;
        };
        uint32_t displayCondition = 0;
        std::string serviceProviderName;
        std::vector<PlmnName> plmnNames;
        std::vector<Plmn> plmnList;
        std::string operatorName;
        uint32_t nitzEncoding = 0;
        uint32_t nitzCountryInitials = 0;
        uint32_t nitzLongNameSpareBits = 0;
        uint32_t nitzShortNameSpareBits = 0;
        std::string nitzLongName;
        std::string nitzShortName;
    };

    struct HomeNetwork {
        uint16_t mcc = 0;
        uint16_t mnc = 0;
        std::string description;
        uint32_t networkNameSource = 0;
        uint16_t sid = 0;
        uint16_t nid = 0;
        uint16_t mcc3gpp2 = 0;
        uint16_t mnc3gpp2 = 0;
        uint32_t descriptionEncoding3gpp2 = 0;
        std::string description3gpp2;
    };

    struct CellLocationInfo {
        struct GeranCell {
            uint32_t cellId = 0;  // 0xFFFFFFFF unavailable
            std::string plmn;
            uint16_t lac = 0;
            uint16_t arfcn = 0;
            uint8_t bsic = 0;
            uint16_t rxLevel = 0;
        };
        struct GeranInfo {
            uint32_t cellId = 0;  // 0xFFFFFFFF unavailable
            std::string plmn;
            uint16_t lac = 0;
            uint16_t arfcn = 0;
            uint8_t bsic = 0;
            uint32_t timingAdvance = 0;  // bit periods; 0xFFFFFFFF unavailable
            uint16_t rxLevel = 0;
            std::vector<GeranCell> cells;
        };
        struct UmtsCell {
            uint16_t uarfcn = 0;
            uint16_t psc = 0;
            int16_t rscp = 0;
            int16_t ecio = 0;
        };
        struct UmtsGeranCell {
            uint16_t arfcn = 0;
            uint8_t ncc = 0;  // 0xFF unavailable
            uint8_t bcc = 0;  // 0xFF unavailable
            int16_t rssi = 0;
        };
        struct UmtsInfo {
            uint16_t cellId = 0;  // 0xFFFF unavailable
            std::string plmn;
            uint16_t lac = 0;
            uint16_t uarfcn = 0;
            uint16_t psc = 0;
            int16_t rscp = 0;
            int16_t ecio = 0;
            std::vector<UmtsCell> cells;
            std::vector<UmtsGeranCell> geranCells;
        };
        struct CdmaInfo {
            uint16_t sid = 0;
            uint16_t nid = 0;
            uint16_t baseStationId = 0;
            uint16_t referencePn = 0;
            double latitude = 0;  // degrees, south negative
            double longitude = 0; // degrees, west negative
        };
        struct LteCell {
            uint16_t physicalCellId = 0;
            double rsrq = 0;
            double rsrp = 0;
            double rssi = 0;
            std::optional<int16_t> cellSelectionRxLevel;  // only while idle
        };
        struct IntrafrequencyLteInfo {
            struct Frequency {
                struct Cell {
                    uint16_t physicalCellId = 0;
                    double rsrq = 0;
                    double rsrp = 0;
                    double rssi = 0;
                    int16_t cellSelectionRxLevel = 0;
                };
                uint16_t earfcn = 0;
                std::string band;
                uint8_t selectionRxLevelLowThreshold = 0;
                uint8_t cellSelectionRxLevelHighThreshold = 0;
                std::optional<uint8_t> cellReselectionPriority;  // only while idle
                std::vector<Cell> cells;
            };
            bool ueInIdle = false;
            std::string plmn;
            uint16_t tac = 0;
            uint32_t globalCellId = 0;
            uint16_t earfcn = 0;
            uint16_t servingCellId = 0;
            std::vector<LteCell> cells;
        };
        struct InterfrequencyLteInfo {
            bool ueInIdle = false;
            std::vector<IntrafrequencyLteInfo::Frequency> frequencies;
        };
        struct GsmCell {
            uint16_t arfcn = 0;
            bool bandIs1900 = false;
            bool cellIdValid = false;
            uint8_t bsic = 0;
            double rssi = 0;
            int16_t cellSelectionRxLevel = 0;
        };
        struct GsmFrequency {
            uint8_t cellReselectionPriority = 0;
            uint8_t cellReselectionHighThreshold = 0;
            uint8_t cellReselectionLowThreshold = 0;
            uint8_t nccPermitted = 0;
            std::vector<GsmCell> cells;
        };
        struct LteNeighboringGsmInfo {
            bool ueInIdle = false;
            std::vector<GsmFrequency> frequencies;
        };
        struct WcdmaCell {
            uint16_t psc = 0;
            double cpichRscp = 0;
            double cpichEcno = 0;
            std::optional<int16_t> cellSelectionRxLevel;
        };
        struct WcdmaFrequency {
            uint16_t uarfcn = 0;
            std::optional<uint8_t> cellReselectionPriority;
            std::optional<int16_t> cellReselectionHighThreshold;
            std::optional<int16_t> cellReselectionLowThreshold;
            std::vector<WcdmaCell> cells;
        };
        struct LteNeighboringWcdmaInfo {
            bool ueInIdle = false;
            std::vector<WcdmaFrequency> frequencies;
        };
        struct Nr5gInfo {
            uint32_t arfcn = 0;
            std::string plmn;
            uint32_t tac = 0;
            uint64_t globalCellId = 0;
            uint16_t physicalCellId = 0;
            double rsrq = 0;
            double rsrp = 0;
            double snr = 0;
        };

        GeranInfo geran;
        UmtsInfo umts;
        CdmaInfo cdma;
        IntrafrequencyLteInfo intrafrequencyLte;
        InterfrequencyLteInfo interfrequencyLte;
        LteNeighboringGsmInfo lteNeighboringGsm;
        LteNeighboringWcdmaInfo lteNeighboringWcdma;
        Nr5gInfo nr5g;
    };

    explicit QMIDeviceCtl(const std::string& devicePath);
    ~QMIDeviceCtl() override;

    // A process that is stopping need not wait out a modem that does not
    // answer: while `stopping` returns true, every wait for a reply gives up
    // at once, as a time-out would. Process-wide; null (the default) waits.
    static void setStopCheck(bool (*stopping)());

    QMIDeviceCtl(const QMIDeviceCtl&) = delete;
    QMIDeviceCtl& operator=(const QMIDeviceCtl&) = delete;

    void setIMEI(uint64_t imei) override { m_imei = imei; }

    // WDS. The action requests are true only when the modem accepted them.
    bool startAutoconnect();
    bool stopAutoconnect();
    AutoconnectSettings autoconnectSettings();
    uint32_t connectionStatus();  // 2 connected; 0 on failure
    CurrentSettings currentSettings();

    // UIM. Slots are numbered from 1.
    CardStatus getCardStatus();
    bool uimPowerOffSim(uint8_t slot);
    bool uimPowerOnSim(uint8_t slot);

    // NAS.
    ServingSystem getServingSystem();
    SignalStrength getSignalStrength();
    SignalInfo getSignalInfo();
    void getSystemInfo();  // report on standard output
    TechnologyPreference getTechnologyPreference();
    void getSystemSelectionPreference();  // report on standard output
    bool setSystemSelectionPreference(QmiNasRatModePreference modePreference);
    RfBandInfo getRfBandInfo();
    OperatorName getOperatorName();
    HomeNetwork getHomeNetwork();
    CellLocationInfo getCellLocationInfo();

    // The controller's own steps, public as building blocks.
    bool open_device(const std::string& devicePath, void* userData);
    void allocate_client(QmiService service);
    void release_client(QmiService service);
    QmiClient* get_client(QmiService service);
    bool waitForDone(const std::string& timeoutText);
    bool waitForCondition(const std::string& timeoutText, const std::function<bool()>& condition);
    static bool device_is_ready(QmiDevice* device);  // loop thread only
    static void print_client_info(QmiClient* client);

    // One request in flight: the user data of every libqmi call.
    struct Call {
        QMIDeviceCtl* ctl;
        uint64_t token;
    };

private:
    static constexpr unsigned kTimeoutSeconds = 5;

    enum class Wait { Abandonable, Whole };
    bool waitUntil(const char* caller, const std::string& timeoutText, const std::function<bool()>& condition,
                   Wait wait);

    // Starts a request: clears the completion flag and hands out a new token.
    Call* beginCall();
    // Ends a request on the loop thread: when its token is still the current
    // one, `commit` runs under the controller mutex and the wait completes;
    // a stale reply changes nothing.
    static void finishCall(Call* call, const std::function<void()>& commit = {});
    // The reply of a finished request when the modem accepted it. Otherwise
    // it reports `noReply` (no reply at all) or `refused` (an error result)
    // with the error's message, to the log or, with `toStderr`, to standard
    // error, ends the request and gives null.
    template <typename Output>
    static Output* acceptReply(Call* call, Output* out, GError** error, gboolean (*result)(Output*, GError**),
                               void (*unref)(Output*), const char* noReply, const char* refused, bool toStderr = false);
    // Runs `work` on the loop thread.
    void onLoop(std::function<void()> work);
    bool deviceOpen();
    // Drops the controller's references to its clients and device.
    void releaseHeld();

    // Request pattern: client check, start on the loop thread, wait, copy.
    template <typename R>
    R query(QmiService service, const char* timeoutText, const R& slot, const R& zero,
            const std::function<void(QmiClient*, Call*)>& start);
    bool action(QmiService service, const char* timeoutText, const std::function<void(QmiClient*, Call*)>& start);
    bool setAutoconnect(QmiWdsAutoconnectSetting setting);
    bool uimPower(bool on, uint8_t slot);
    template <typename Output>
    static void endPower(Call* call, Output* out, GError** error, gboolean (*result)(Output*, GError**),
                         void (*unref)(Output*), bool on);

    static void device_new_ready(GObject* source, GAsyncResult* res, void* userData);
    static void device_open_ready(QmiDevice* device, GAsyncResult* res, void* userData);
    static void allocate_client_ready(QmiDevice* device, GAsyncResult* res, void* userData);
    static void get_ids_ready(QmiClientDms* client, GAsyncResult* res, void* userData);
    static void release_client_ready(QmiDevice* device, GAsyncResult* res, void* userData);
    static void device_close_ready(QmiDevice* device, GAsyncResult* res, void* userData);

    static void set_autoconnect_settings_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData);
    static void get_autoconnect_settings_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData);
    static void get_connection_status_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData);
    static void get_current_settings_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData);
    static void stop_network_ready(QmiClientWds* client, GAsyncResult* res, gpointer userData);

    static void get_card_status_ready(QmiClientUim* client, GAsyncResult* res, gpointer userData);
    static void uim_power_off_sim_ready(QmiClientUim* client, GAsyncResult* res, gpointer userData);
    static void uim_power_on_sim_ready(QmiClientUim* client, GAsyncResult* res, gpointer userData);

    static void get_serving_system_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_signal_strength_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_signal_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_system_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_technology_preference_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_system_selection_preference_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void set_system_selection_preference_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_rf_band_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_operator_name_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_home_network_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);
    static void get_cell_location_info_ready(QmiClientNas* client, GAsyncResult* res, gpointer userData);

    GMainContext* m_context = nullptr;  // this controller's alone
    GMainLoop* m_loop = nullptr;
    GCancellable* m_cancellable = nullptr;
    const unsigned m_timeout = kTimeoutSeconds;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    uint64_t m_token = 0;     // the request whose reply may complete the wait
    unsigned m_pending = 0;   // requests whose callback has not run yet
    bool m_tornDown = false;  // the loop thread has cancelled and released everything

    // Result slots, written by callbacks under m_mutex.
    bool m_actionAccepted = false;
    AutoconnectSettings m_autoconnectSettings;
    uint32_t m_connectionStatus = 0;
    CurrentSettings m_currentSettings;
    CardStatus m_cardStatus;
    ServingSystem m_servingSystem;
    SignalStrength m_signalStrength;
    SignalInfo m_signalInfo;
    TechnologyPreference m_technologyPreference;
    RfBandInfo m_rfBandInfo;
    OperatorName m_operatorName;
    HomeNetwork m_homeNetwork;
    CellLocationInfo m_cellLocationInfo;

    std::thread m_loopThread;
    QmiDevice* m_device = nullptr;
    bool m_deviceOpen = false;
    std::map<QmiService, QmiClient*> m_clients;
};

static_assert(std::is_trivially_copyable_v<QMIDeviceCtl::SignalInfo>, "SignalInfo is copied as raw bytes");

// Names of WDS values, copied with strncpy(destination, name, length): pass a
// zeroed buffer longer than the name. An unknown autoconnect value leaves the
// destination as it was; an unknown connection status reads "UNKNOWN".
char* wds_autoconnect_setting_to_str(char* destination, unsigned length, uint32_t value);
char* wds_autoconnect_setting_roaming_to_str(char* destination, unsigned length, uint32_t value);
char* wds_connection_status_to_str(char* destination, unsigned length, uint32_t value);
