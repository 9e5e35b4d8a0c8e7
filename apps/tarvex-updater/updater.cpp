/*
 * Runs the device's update procedures and reports their progress. The constructor starts a thread
 * that publishes the shared state, and for errors the stored message, every period until the
 * destructor stops it; MTDWrapper is handed the same state object. Image updates compare the
 * image's MD5 with its ".md5" marker, write the image only when they differ or when forced, and
 * then store the marker. remoteFirmwareUpdate logs in to the server, saves its settings, installs
 * a package when the server marks it forced, and retries on transport, modem, lock-file and
 * shared-memory errors. installPackage throws update_error from any failed step, which
 * remoteFirmwareUpdate turns into 18.
 */
#include "updater.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "curl_client.h"
#include "device_mount.h"
#include "file_replace.h"
#include "files_updater.h"
#include "login_password.h"
#include "mtd_wrapper.h"
#include "package_download.h"
#include "space_bound.h"
#include "tar_entry_check.h"
#include "tarvex/command_runner.h"
#include "tarvex/exceptions.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/md5.h"
#include "tarvex/shared_records.h"
#include "tarvex/whole_file.h"

using tarvex::Logger;
using tarvex::level;

bool force_update = false;

namespace {

constexpr uint64_t kFirmwareVersion = 67841;  // tarvex::FirmwareVersion 1.9.1
constexpr auto kPublishPeriod = std::chrono::milliseconds(250);

// Gives nullptr for Error and for any state not listed, so publishStatus builds the Error text
// itself and publishes no text for the others.
const char* stateText(UpdaterState s)
{
    switch (s) {
    case UpdaterState::Done: return "Done";
    case UpdaterState::Checking: return "Checking...";
    case UpdaterState::Erasing: return "Erasing...";
    case UpdaterState::Writing: return "Writing...";
    case UpdaterState::Downloading: return "Downloading...";
    default: return nullptr;
    }
}

// The digest as 32 lowercase hex digits; empty when the file cannot be read.
std::string fileDigest(const std::string& file)
{
    // md5sum fills 16 bytes and signals failure with a negative return.
    unsigned char digest[16];
    if (md5sum(file.c_str(), digest) < 0)
        return {};
    char hex[33];
    // Each snprintf writes two digits and a terminating zero into 3 bytes, so the last byte of the
    // 33-byte buffer takes the final terminator and 32 characters are returned.
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

// The first 32 characters of the first line; empty when unreadable.
std::string markerText(const std::string& file)
{
    std::string content;
    if (!tarvex::readWholeFile(file, content))
        return {};
    // With no newline, find gives npos and the whole content is kept; the 32-character cut drops
    // anything after the digest on the same line.
    content = content.substr(0, content.find('\n'));
    return content.substr(0, 32);
}

void failStep(const char* text)
{
    throw tarvex::update_error(text);
}

// Everything an update package put on its partition: the package, its
// checksum, the unzipped archive and the work folder.
void discardPackage(const std::string& package, const std::string& unpacked)
{
    std::error_code ec;
    // Errors are ignored so every path is still tried when one is missing or cannot be removed.
    for (const std::string& path : {package, package + ".md5", unpacked, std::string(Updater::kWorkDir)})
        std::filesystem::remove_all(path, ec);
    Logger::log(level::warn, "Update package removed: %s", package.c_str());
    ::sync();
}

}  // namespace

void pauseFor(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

// The state lives in a shared_ptr so MTDWrapper can hold it too.
Updater::Updater(UpdaterPauses pauses)
    : pauses(pauses), state(std::make_shared<std::atomic<UpdaterState>>(UpdaterState::Checking))
{
    // The thread reads running, state and message, which are all constructed before this body runs
    // because status is the last member.
    status = std::async(std::launch::async, [this] { publishStatus(); });
}

Updater::~Updater()
{
    // The thread sees the flag at its next wake-up, so the wait can last up to one publish period
    // before the closing pause.
    running.store(false);
    if (status.valid())
        status.wait();
    pauseFor(pauses.atEnd);
}

void Updater::setMessage(const char* text)
{
    std::lock_guard lock(mutex);
    message = text;
}

std::string Updater::getMessage()
{
    std::lock_guard lock(mutex);
    return message;
}

UpdaterState Updater::getState() const
{
    return state->load();
}

void Updater::setState(UpdaterState value)
{
    state->store(value);
}

void Updater::publishStatus()
{
    while (running.load()) {
        const UpdaterState s = state->load();
        if (const char* text = stateText(s)) {
            tarvex::SharedExternalModule::updateStatusStr(text);
        } else if (s == UpdaterState::Error) {
            // Twenty characters at most: "Error: " leaves room for only the first 13 characters of
            // the message.
            char text[21];
            std::snprintf(text, sizeof text, "Error: %s", getMessage().c_str());
            tarvex::SharedExternalModule::updateStatusStr(text);
        }
        tarvex::SharedExternalModule::updateState(static_cast<unsigned char>(tarvex::StateSource::Updater),
                                                  static_cast<unsigned char>(state->load()));
        pauseFor(kPublishPeriod);
    }
}

bool Updater::writeMd5(const std::string& file)
{
    const std::string digest = fileDigest(file);
    if (digest.empty()) {
        Logger::log(level::err, "Failed to hash %s", file.c_str());
        setState(UpdaterState::Error);
        return false;
    }
    // Replaced whole: a torn marker would make the image be written again at
    // every boot, or hide that it was never written.
    const std::string marker = file + ".md5";
    if (!tarvex::replaceWholeFile(marker, digest, 0644)) {
        Logger::log(level::err, "Failed to write %s: %s", marker.c_str(), std::strerror(errno));
        setState(UpdaterState::Error);
        return false;
    }
    ::sync();
    return true;
}

// An unreadable marker yields an empty string, which never equals a 32-digit digest, so it counts
// as differing (1). The image is hashed before the force check, so an unreadable image gives 2
// even under "--force". Only a match sets Done; 2 sets Error.
int Updater::compareMd5(const std::string& file, bool honourForce)
{
    setState(UpdaterState::Checking);
    const std::string computed = fileDigest(file);
    if (computed.empty()) {
        Logger::log(level::err, "Failed to hash file: %s", file.c_str());
        setState(UpdaterState::Error);
        return 2;
    }
    const std::string stored = markerText(file + ".md5");
    if (honourForce && force_update) {
        Logger::log(level::warn, "Skipping md5 check");
        return 1;
    }
    Logger::log(level::info, "Comparing MD5...");
    Logger::log(level::info, "From file: %s", stored.c_str());
    Logger::log(level::info, "From firm: %s", computed.c_str());
    if (stored == computed) {
        Logger::log(level::warn, "MD5 is equal... skip");
        setState(UpdaterState::Done);
        return 0;
    }
    return 1;
}

int Updater::checkMd5(const std::string& file)
{
    return compareMd5(file, true);
}

int Updater::localFirmwareUpdate(const std::string& device, const std::string& image)
{
    // A match still rewrites the marker, so an up-to-date image returns 0 with its marker stored
    // again.
    const int r = checkMd5(image);
    if (r == 0) {
        writeMd5(image);
        return 0;
    }
    if (r == 2)
        return 2;
    Logger::log(level::warn, "Updating...");
    int b;
    {
        // The block ends the writer's lifetime before the marker is written and before the pause.
        MTDWrapper writer(device, image, state);
        b = writer.update();
    }
    // A successful write whose marker cannot be stored becomes 5; writeMd5 has already set Error.
    if (b == 0 && !writeMd5(image))
        b = 5;
    pauseFor(pauses.afterImageWrite);
    return b;
}

int Updater::filesUpdate(const std::string& source, const std::string& mtd,
                         const std::vector<std::pair<std::string, std::string>>& files)
{
    setState(UpdaterState::Writing);
    int failed = 0;
    try {
        // Declared source first: the target is unmounted first.
        DeviceMount from(source, "ext4", "/mnt/from");
        MTDDeviceMount to(mtd, "ubi0:rootfs", "ubifs", "/mnt/to");
        // Any exception from mounting or copying gives 254, and so does any count of files left
        // uncopied.
        FilesUpdater copier(from, to, files);
        failed = copier.update();
    } catch (const std::exception& e) {
        Logger::log(level::critical, "Files update error: %s", e.what());
        setState(UpdaterState::Error);
        return 254;
    }
    if (failed != 0) {
        Logger::log(level::critical, "Files update error: %d of %zu files not copied", failed, files.size());
        setState(UpdaterState::Error);
        return 254;
    }
    setState(UpdaterState::Done);
    return 0;
}

int Updater::installPackage(const std::string& url, const std::string& package)
{
    namespace fs = std::filesystem;
    setState(UpdaterState::Downloading);
    // Emptied first: files left by an earlier failed attempt must never be
    // installed with this package.
    std::error_code ec;
    fs::remove_all(kWorkDir, ec);
    // Fails when the removal reported an error, when no directory was created, or when creation
    // reported one.
    if (ec || !fs::create_directories(kWorkDir, ec) || ec) {
        Logger::log(level::err, "Cannot prepare %s: %s", kWorkDir, ec.message().c_str());
        failStep("Cannot create dir for unpack update package (mkdir)");
    }
    // Everything before the first ".gz": "/firmware/pkg.tar.gz" gives "/firmware/pkg.tar". A name
    // without ".gz" is kept whole.
    const std::string unpacked = package.substr(0, package.find(".gz"));
    // A package stopped by its size bound takes what it wrote with it: the
    // partition it filled would hold every later update back.
    auto failOverBound = [&](const char* step) {
        discardPackage(package, unpacked);
        failStep(step);
    };
    if (DownloadResult d = downloadPackageFile(url, package); !d.error.empty()) {
        Logger::log(level::err, "Package download failed: %s", d.error.c_str());
        if (d.overBound)
            failOverBound("Cannot get update package (wget)");
        failStep("Cannot get update package (wget)");
    }
    if (DownloadResult d = downloadPackageFile(url + ".md5", package + ".md5"); !d.error.empty()) {
        Logger::log(level::err, "Checksum download failed: %s", d.error.c_str());
        if (d.overBound)
            failOverBound("Cannot get md5 file (wget)");
        failStep("Cannot get md5 file (wget)");
    }
    // The download is always compared: "--force" only concerns the image.
    if (compareMd5(package, false) != 0)
        failStep("Hashsum not ok (md5sum)");

    const std::string quotedUnpacked = shell_quote(unpacked);
    const std::string folder = fs::path(unpacked).parent_path();
    setState(UpdaterState::Writing);
    // Clears any earlier output of the unzip: gzip does not overwrite an existing file unless
    // forced, and -k keeps the package itself.
    if (execute_command_format("rm -rfv %s", quotedUnpacked.c_str()) != 0)
        failStep("Cannot delete already unzipped update package (rm)");
    // gzip is bounded by the bytes still writable in the package's folder; a run stopped by that
    // bound discards the package, while any other failure leaves it in place.
    const int unzipped = boundedStatus(
        executeBoundedFormat(writableBytes(folder), "gzip -d -k %s", shell_quote(package).c_str()), folder);
    if (unzipped == kStoppedByBound) {
        Logger::log(level::err, "Update package unzips past the room left in %s", folder.c_str());
        failOverBound("Cannot unzip update package (gzip)");
    }
    if (unzipped != 0)
        failStep("Cannot unzip update package (gzip)");
    // Every entry is checked before tar runs: an entry that could land
    // outside the work folder refuses the whole package.
    const Room room = roomLeft(kWorkDir);
    // Filled only when the check passes, and sized in the work folder's block size so it compares
    // directly with the room left there.
    TarFootprint footprint;
    if (std::string error = checkTarFile(unpacked, room.blockSize, footprint); !error.empty()) {
        Logger::log(level::err, "Update package refused: %s", error.c_str());
        failStep("Cannot untar update package (tar)");
    }
    // What the entries take on disk, in whole blocks and in inodes, must fit
    // the room left: many small files fill the partition, or use up its
    // inodes, long before their bytes would.
    const bool tooLarge = footprint.bytes > room.bytes || footprint.inodes > room.inodes;
    if (tooLarge) {
        std::string left = std::to_string(room.bytes) + " bytes";
        if (room.inodes != Room::kUncounted)
            left += " and " + std::to_string(room.inodes) + " inodes";
        Logger::log(level::err, "Update package takes %s bytes and %s inodes; %s left in %s",
                    std::to_string(footprint.bytes).c_str(), std::to_string(footprint.inodes).c_str(), left.c_str(),
                    kWorkDir);
    }
    // An archive too large for the room is treated exactly as if tar had been stopped by the
    // bound, so it is discarded without tar ever running.
    const int untarred =
        tooLarge ? kStoppedByBound
                 : boundedStatus(executeBoundedFormat(room.bytes, "tar -xvf %s -C %s", quotedUnpacked.c_str(), kWorkDir),
                                 kWorkDir);
    if (untarred == kStoppedByBound) {
        Logger::log(level::err, "Update package unpacks past the room left in %s", kWorkDir);
        failOverBound("Cannot untar update package (tar)");
    }
    if (untarred != 0)
        failStep("Cannot untar update package (tar)");
    // The unzipped archive is no longer needed once tar has unpacked it; the gzip package is kept.
    if (execute_command_format("rm -rfv %s", quotedUnpacked.c_str()) != 0)
        failStep("Cannot delete already unzipped update package (rm)");
    // Each file replaced whole: a power cut mid-install must not leave a
    // half-written program or script on the root file system.
    if (std::string failed; !installTree(std::string(kWorkDir) + kOverlayDir, "/", failed)) {
        Logger::log(level::err, "Cannot install %s: %s", failed.c_str(), std::strerror(errno));
        failStep("Cannot copy/replace update firmware (cp)");
    }
    // Leaves no work folder behind, so the next install starts from an empty one.
    if (execute_command_format("rm -rfv %s", kWorkDir) != 0)
        failStep("Cannot remove temp update path (rm)");
    ::sync();
    return 0;
}

int Updater::remoteFirmwareUpdate(const std::string& remoteUrl, const std::string& package)
{
    CurlClient client(remoteUrl);
    nlohmann::json document;
    int result = 0;
    // Only a full pass or an update_error or other unexpected exception leaves the loop; HTTP,
    // modem, lock-file and shared-memory errors set Error, pause beforeRetry and start again with
    // freshly initialised parameters.
    for (;;) {
        setState(UpdaterState::Checking);
        tarvex::Globals::m_parameters.init();
        try {
            tarvex::ModemData modem{};
            tarvex::SharedModemData::waitForRead(modem);
            // The modem's IMEI, as decimal text, is the login name.
            const std::string name = std::to_string(modem.imei);
            client.login(name, loginPassword(), document);
            client.fetchLogin(document);
            tarvex::Globals::m_parameters.merge("serverSettings", document, true);
            tarvex::Globals::m_parameters.save();
            client.checkVersion(kFirmwareVersion, document);
            const bool forced = document.contains("forcedUpdate") && document["forcedUpdate"].is_boolean() &&
                                document["forcedUpdate"].get<bool>();
            (void)document["firmwareVersion"].get<double>();
            const std::string url = document["url"].get<std::string>();
            // Without forcedUpdate set to true, no package is installed and the pass goes straight
            // on to the configuration.
            if (forced)
                installPackage(url, package);
            client.fetchConfig(document);
            tarvex::Globals::m_parameters.merge("serverSettings", document, true);
            tarvex::Globals::m_parameters.save();
            setMessage("OK");
            result = 0;
            break;
        } catch (const tarvex::http_error& e) {
            Logger::log(level::err, "Http error: %s", e.what());
            setMessage(e.what());
        } catch (const tarvex::modem_error& e) {
            Logger::log(level::err, "Modem error: %s", e.what());
            setMessage(e.what());
        } catch (const tarvex::lockfile_error& e) {
            Logger::log(level::err, "Lockfile error: %s", e.what());
            setMessage(e.what());
        } catch (const tarvex::shmem_error& e) {
            Logger::log(level::err, "Shmem error: %s", e.what());
            setMessage(e.what());
        } catch (const tarvex::update_error& e) {
            Logger::log(level::critical, "Update error: %s", e.what());
            setMessage(e.what());
            result = 18;
            break;
        } catch (const std::exception& e) {
            Logger::log(level::critical, "Unexpected error: %s", e.what());
            setMessage(e.what());
            result = 254;
            break;
        }
        setState(UpdaterState::Error);
        pauseFor(pauses.beforeRetry);
    }
    // The server gets the last message and the result code, with the document as left by the last
    // pass.
    client.sendStatus(getMessage(), static_cast<uint64_t>(result), document);
    setState(result == 0 ? UpdaterState::Done : UpdaterState::Error);
    return result;
}
