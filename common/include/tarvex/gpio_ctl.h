#pragma once
// One GPIO line driven through libgpiod (v1): open the chip by name, take the
// line by offset, request it as input or output, read or write its value.
// Failures come back as texts naming the line; nothing here logs or throws.

#include <string>
#include <utility>
#include <variant>

#include "tarvex/board_config.h"

struct gpiod_chip;
struct gpiod_line;

// Either a value of T (alternative 0) or an error text (alternative 1), and
// the success flag. error() throws std::bad_variant_access on a success.
template <typename T>
struct GpioResult {
    std::variant<T, std::string> result;
    bool success = false;

    static GpioResult ok(T value) { return {std::variant<T, std::string>(std::in_place_index<0>, std::move(value)), true}; }
    static GpioResult fail(std::string text)
    {
        return {std::variant<T, std::string>(std::in_place_index<1>, std::move(text)), false};
    }

    explicit operator bool() const { return success; }
    const T& value() const { return std::get<0>(result); }
    const std::string& error() const { return std::get<1>(result); }
};

class GpioCtlI {
public:
    virtual ~GpioCtlI() = default;
    virtual GpioResult<bool> init() = 0;
    virtual GpioResult<bool> write(int value) = 0;
    virtual GpioResult<int> read() = 0;
};

class GpioCtl : public GpioCtlI {
public:
    explicit GpioCtl(const GpioConfig& config);
    ~GpioCtl() override;
    GpioCtl(const GpioCtl&) = delete;
    GpioCtl& operator=(const GpioCtl&) = delete;

    GpioResult<bool> init() override;
    GpioResult<bool> write(int value) override;
    GpioResult<int> read() override;
    // Requests the line as input, or as output starting low. Needs the line
    // that init() got.
    GpioResult<bool> setDirection(GpioDirection direction);

private:
    // "<what> failed: <line description> (<strerror(errno)>)"
    std::string failure(const char* what) const;

    gpiod_chip* m_chip = nullptr;
    gpiod_line* m_line = nullptr;
    GpioConfig m_config;
};
