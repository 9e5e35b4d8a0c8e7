/*
 * Wraps one libgpiod line: init opens the chip by name, takes the line and requests it in the
 * configured direction, after which write and read work on it; each failure is reported as a
 * message carrying the config and errno text.
 */
#include "tarvex/gpio_ctl.h"

#include <gpiod.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string GpioConfig::str() const
{
    char buf[255];
    std::snprintf(buf, sizeof buf, "gpio: %s, line: %d, consumer: %s", chip.c_str(), line, consumer.c_str());
    return buf;
}

namespace {
constexpr const char* kNotInitialized = "GPIO is not initialized";
}

GpioCtl::GpioCtl(const GpioConfig& config) : m_config(config) {}

GpioCtl::~GpioCtl()
{
    // The line is released before its chip is closed.
    if (m_line)
        gpiod_line_release(m_line);
    if (m_chip)
        gpiod_chip_close(m_chip);
}

std::string GpioCtl::failure(const char* what) const
{
    // errno is read first, before the formatting below can change it.
    const char* reason = std::strerror(errno);
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s failed: %s (%s)", what, m_config.str().c_str(), reason);
    return buf;
}

GpioResult<bool> GpioCtl::init()
{
    m_chip = gpiod_chip_open_by_name(m_config.chip.c_str());
    if (!m_chip)
        return GpioResult<bool>::fail(failure("GPIO open chip"));
    m_line = gpiod_chip_get_line(m_chip, static_cast<unsigned>(m_config.line));
    if (!m_line)
        return GpioResult<bool>::fail(failure("GPIO get line"));
    return setDirection(m_config.direction);
}

GpioResult<bool> GpioCtl::setDirection(GpioDirection direction)
{
    // Without a line there is nothing to request; say so rather than handing
    // libgpiod a null line.
    if (!m_line)
        return GpioResult<bool>::fail(kNotInitialized);
    int rc = -1;
    // A direction that is neither INPUT nor OUTPUT leaves rc at -1 and is reported as a failed
    // request; an output line starts driven to 0.
    if (direction == GpioDirection::INPUT)
        rc = gpiod_line_request_input(m_line, m_config.consumer.c_str());
    else if (direction == GpioDirection::OUTPUT)
        rc = gpiod_line_request_output(m_line, m_config.consumer.c_str(), 0);
    if (rc != 0)
        return GpioResult<bool>::fail(failure("GPIO request line"));
    return GpioResult<bool>::ok(true);
}

GpioResult<bool> GpioCtl::write(int value)
{
    if (!m_line)
        return GpioResult<bool>::fail(kNotInitialized);
    if (gpiod_line_set_value(m_line, value) != 0)
        return GpioResult<bool>::fail(failure("GPIO set line"));
    return GpioResult<bool>::ok(true);
}

GpioResult<int> GpioCtl::read()
{
    if (!m_line)
        return GpioResult<int>::fail(kNotInitialized);
    // libgpiod returns -1 on error and otherwise the line's value.
    int value = gpiod_line_get_value(m_line);
    if (value == -1)
        return GpioResult<int>::fail(failure("GPIO get line"));
    return GpioResult<int>::ok(value);
}
