// The SSD1306 kit's port layer on the display's I2C device: control byte
// 0x00 carries commands, 0x40 display data. Without a display device the
// kit draws into its buffer and nothing is sent. Bus errors are not
// reported: the next redraw sends the whole frame again.

#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "ssd1306_port.h"
#include "tarvex/oled_screen.h"

namespace {
constexpr uint8_t kControlCommand = 0x00;
constexpr uint8_t kControlData = 0x40;
constexpr std::size_t kDataChunk = 16;
}  // namespace

void ssd1306_Reset()
{
    // No reset line on these boards.
}

void ssd1306_Delay(uint32_t ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

uint32_t ssd1306_GetTick()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

void ssd1306_WriteCommand(uint8_t byte)
{
    if (auto* dev = tarvex::i2c::Ssd1306CtlI::instance())
        dev->write_byte_data(kControlCommand, byte);
}

void ssd1306_WriteData(const uint8_t* buffer, std::size_t length)
{
    auto* dev = tarvex::i2c::Ssd1306CtlI::instance();
    if (!dev)
        return;
    for (std::size_t off = 0; off < length; off += kDataChunk) {
        const auto n = static_cast<unsigned>(std::min(kDataChunk, length - off));
        dev->write_block_data(kControlData, buffer + off, n);
    }
}

uint8_t ssd1306_I2C_Mem_Write(uint16_t, uint16_t, const uint8_t*, uint16_t)
{
    return 255;
}
