// sandbox: --preload @BIN@/tests/peers/i2c/libi2c-double.so
// The library's process-wide objects go at exit in the reverse order of their
// start-up: the settings stores, the paths and the service tables first, then
// the two I2C device singletons, then the default documents.
//
// This binary defines __cxa_atexit, which the library's initialisers call to
// register each destruction, and wraps every registered destruction so that
// a child process can report the order in which they ran.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i2c_double_state.h"
#include "sanitizer_build.h"
#include "tarvex/defaults.h"
#include "tarvex/external_sim_module.h"
#include "tarvex/globals.h"
#include "tarvex/oled_screen.h"
#include "tarvex/system_ctl.h"

#if defined(TARVEX_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

using tarvex::i2c::ExternalModuleSIMCtlI;
using tarvex::i2c::Ssd1306CtlI;

namespace {

// Filled before main (the library registers while it loads): plain storage only.
struct Registration {
    void (*destroy)(void*);
    void* object;
};
Registration g_registrations[8192];
int g_registered = 0;
int g_report = -1;  // where a child writes the destructions it saw
// The singletons' owning pointers are private: found by their symbols.
const void* g_display = nullptr;
const void* g_simModule = nullptr;

void say(const char* what)
{
    if (g_report < 0)
        return;
    const std::string line = std::string(what) + "\n";
    [[maybe_unused]] auto n = write(g_report, line.data(), line.size());
}

const char* nameOf(const void* object)
{
    if (object == &tarvex::Globals::m_parameters)
        return "settings";
    if (object == &tarvex::Globals::m_parameters_constants)
        return "constants";
    if (object == &tarvex::Defaults::rtsp_sdp_file)
        return "paths";
    if (object == &SystemCtl::m_systemd_table)
        return "service tables";
    if (object == &Parameters::defaultParameters)
        return "default settings";
    if (object == &ParametersConstants::defaultConstants)
        return "default constants";
    if (object && object == g_display)
        return "display singleton";
    if (object && object == g_simModule)
        return "sim module singleton";
    return nullptr;
}

void runRegistered(void* entry)
{
    const auto* r = static_cast<Registration*>(entry);
    r->destroy(r->object);
    if (const char* name = nameOf(r->object))
        say(name);
}

}  // namespace

extern "C" int __cxa_atexit(void (*destroy)(void*), void* object, void* dso)
{
    using Real = int (*)(void (*)(void*), void*, void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    if (g_registered == static_cast<int>(std::size(g_registrations)))
        return real(destroy, object, dso);
    Registration* r = &g_registrations[g_registered++];
    *r = {destroy, object};
    return real(runRegistered, r, dso);
}

TEST(LibraryExit, I2cSingletonsGoAfterTheStoresAndBeforeTheDefaultDocuments)
{
    testsupport::useI2cBuses("1:3c=ssd1306,3b=sim");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        g_report = fds[1];
        g_display = dlsym(RTLD_DEFAULT, "_ZN6tarvex3i2c11Ssd1306CtlI8s_deviceE");
        g_simModule = dlsym(RTLD_DEFAULT, "_ZN6tarvex3i2c21ExternalModuleSIMCtlI8s_deviceE");
        const bool made = Ssd1306CtlI::instance(1, 0x3C) && ExternalModuleSIMCtlI::instance(1, 0x3B);
#if defined(TARVEX_TEST_ASAN)
        __lsan_disable();  // the test framework's objects are still live in this copy
#endif
        if (!made || !g_display || !g_simModule)
            say("no singletons");
        std::exit(0);  // the registered destructions run
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);

    std::vector<std::string> order;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t nl = out.find('\n', at);
        order.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    const std::vector<std::string> want = {"constants",         "settings",             "paths",
                                           "service tables",    "sim module singleton", "display singleton",
                                           "default constants", "default settings"};
    EXPECT_EQ(order, want);
}
