// sandbox: --tmpfs /sys/class
// The controller against the simulated modem, through the real libqmi-glib.

#include <chrono>
#include <gtest/gtest.h>

#include "fake_qmi_modem.h"
#include "log_capture.h"
#include "tarvex/qmi_device_ctl.h"
#include "tarvex/shared_records.h"

using testsupport::FakeQmiModem;
using testsupport::LogCapture;
using nlohmann::json;

TEST(QmiDeviceCtl, ReadsAndPublishesImeiAndAnswersQueries)
{
    auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] { return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(); };
    FakeQmiModem modem;
    printf("fake up %ld\n", ms());
    LogCapture log;
    {
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_EQ(ctl.getIMEI(), 490154203237518ULL);
    EXPECT_EQ(ctl.getServingSystem().registrationState, 1u);
    EXPECT_EQ(ctl.connectionStatus(), 2u);
    printf("queried %ld\n", ms());
    }
    printf("destroyed %ld\n", ms());
    for (auto& t : log.texts()) printf("%s\n", t.c_str());
}
