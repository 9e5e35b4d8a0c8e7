#pragma once
// The kit's way to the hardware: six functions the user of the kit defines.

#include <cstddef>
#include <cstdint>

// Pulses the controller's reset line, where the board has one.
void ssd1306_Reset();
void ssd1306_Delay(uint32_t ms);
// Milliseconds of a monotonic clock.
uint32_t ssd1306_GetTick();
// One command byte (I2C control byte 0x00).
void ssd1306_WriteCommand(uint8_t byte);
// Display RAM bytes (I2C control byte 0x40), in order.
void ssd1306_WriteData(const uint8_t* buffer, std::size_t length);
// A memory-style bus write for ports that have one; returns a HAL-style status.
uint8_t ssd1306_I2C_Mem_Write(uint16_t dev_address, uint16_t mem_address, const uint8_t* data, uint16_t size);
