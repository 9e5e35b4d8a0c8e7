/*
 * Flashes an image by running the mtd tool twice, first erase and then write, with quoted paths,
 * and reports each stage through the shared state.
 */
#include "mtd_wrapper.h"

#include "tarvex/command_runner.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

MTDWrapper::MTDWrapper(std::string device, std::string image, std::weak_ptr<std::atomic<UpdaterState>> state)
    : LocalUpdaterI(std::move(state)), device(std::move(device)), image(std::move(image))
{
}

int MTDWrapper::erase()
{
    return execute_command_format("%s %s %s", tool.c_str(), "erase", shell_quote(device).c_str());
}

int MTDWrapper::write()
{
    return execute_command_format("%s %s %s %s", tool.c_str(), "write", shell_quote(image).c_str(),
                                  shell_quote(device).c_str());
}

int MTDWrapper::update()
{
    // The state moves from Erasing to Writing and then to Done or Error. No write is tried after a
    // failed erase.
    setState(UpdaterState::Erasing);
    if (erase() != 0) {
        Logger::log(level::err, "Update error on erase_all()");
        setState(UpdaterState::Error);
        return 3;
    }
    setState(UpdaterState::Writing);
    if (write() == 0) {
        setState(UpdaterState::Done);
        return 0;
    }
    Logger::log(level::err, "Update error on write_firmware()\n");
    setState(UpdaterState::Error);
    return 4;
}
