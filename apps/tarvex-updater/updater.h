#pragma once
// The update engine: the local image, the preserved files and the update
// server's procedure, with a thread that publishes the state and a status
// text to the external-module record every 250 ms.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "updater_state.h"

// Set by "--force": the local image is written even when its marker
// matches. A downloaded package is still compared with its checksum.
extern bool force_update;

// The waits of the update procedures; tests shorten them.
struct UpdaterPauses {
    std::chrono::milliseconds afterImageWrite{5000};
    std::chrono::milliseconds beforeRetry{6000};
    std::chrono::milliseconds atEnd{3000};
};

class Updater final {
public:
    static constexpr const char* kWorkDir = "/firmware/tmp";
    static constexpr const char* kOverlayDir = "/package_overlay";

    explicit Updater(UpdaterPauses pauses = UpdaterPauses());
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void setMessage(const char* text);
    std::string getMessage();
    UpdaterState getState() const;
    void setState(UpdaterState value);

    // True once the marker file + ".md5" holds the file's digest.
    bool writeMd5(const std::string& file);
    // 0 the marker matches, 1 it differs (or force_update), 2 no digest.
    int checkMd5(const std::string& file);
    // 0 or throws tarvex::update_error.
    int installPackage(const std::string& url, const std::string& package);
    // 0 in place, 2 no digest, 3 erase failed, 4 write failed, 5 written but
    // its marker could not be stored.
    int localFirmwareUpdate(const std::string& device, const std::string& image);
    // 0 done, 254 failed.
    int filesUpdate(const std::string& source, const std::string& mtd,
                    const std::vector<std::pair<std::string, std::string>>& files);
    // 0 done, 18 update error, 254 other error.
    int remoteFirmwareUpdate(const std::string& remoteUrl, const std::string& package);

private:
    void publishStatus();
    int compareMd5(const std::string& file, bool honourForce);

    UpdaterPauses pauses;
    std::shared_ptr<std::atomic<UpdaterState>> state;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::string message = "OK";
    std::future<void> status;
};

// Sleeps the whole duration, resuming after signal interruptions.
void pauseFor(std::chrono::milliseconds duration);
