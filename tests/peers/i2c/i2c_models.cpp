/*
 * Simulates I2C slave devices for a system-call double. Device turns each SMBus transfer or plain
 * write into register updates in m_regs and keeps a bounded, time-stamped log of writes. On dump()
 * it writes that state as text under a base path, and subclasses add their own lines and files
 * through describe() and extraFiles(). Register reads first pull outside values from "<base>.in"
 * through loadInputs(), so a test can change inputs between reads. Ssd1306 splits a stream into
 * commands and display data and renders its RAM, Ncp5623 decodes register and value from each raw
 * byte, and makeDevice() maps a kind string to a model or to null.
 */
#include "i2c_models.h"

#include <linux/i2c.h>
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace i2cdouble {

namespace {

// Cap on the recorded writes: record() drops the oldest once the deque grows past it, so dump()
// output stays bounded in a long test.
constexpr std::size_t kMaxWrites = 1000;

// Formats bytes as two lowercase hex digits each, separated by single spaces; {0x3c, 0x00} gives
// "3c 00", and n of 0 gives an empty string.
std::string hex(const uint8_t* bytes, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        // The 4-byte buffer fits a space, two digits and the terminator; only the first byte has
        // no leading space.
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

// Writes `text` to `path` through a temporary file, so a reader in another
// process never sees half a state.
void writeAtomically(const std::string& path, const std::string& text)
{
    // rename() replaces the target in one step within one file system, which is why the temporary
    // file sits next to the target.
    const std::string tmp = path + ".tmp";
    // If the open fails nothing is written and the previous file stays as it was.
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
}

// Accepts a hex string of one byte value: "3c" gives 0x3c, while "3g" or "100" returns false and
// leaves out untouched.
bool parseHexByte(const std::string& s, uint8_t& out)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    // The empty check is needed because strtoul on "" consumes nothing but still leaves end at the
    // terminator, which would pass the *end test.
    if (s.empty() || *end || v > 0xFF)
        return false;
    out = static_cast<uint8_t>(v);
    return true;
}

}  // namespace

// ---- Device

bool Device::setOption(const std::string& option)
{
    // Splits at the first '='; an option without one is rejected.
    const auto eq = option.find('=');
    if (eq == std::string::npos)
        return false;
    const std::string key = option.substr(0, eq), value = option.substr(eq + 1);
    if (key == "fail") {
        // A non-numeric N gives 0 through strtol, so failures then start with the first write.
        m_fail_after = std::strtol(value.c_str(), nullptr, 10);
        return true;
    }
    uint8_t reg, v;
    if (!parseHexByte(key, reg) || !parseHexByte(value, v))
        return false;
    // Presets land in m_regs as a write would, but they are not recorded as writes.
    m_regs[reg] = v;
    return true;
}

// Counts every write attempt. Once the count passes m_fail_after, m_failing latches true and never
// resets. With fail=2, the third write fails, and from then on smbus() fails reads too. The
// default of -1 never fails.
bool Device::writeFails()
{
    ++m_attempts;
    if (m_fail_after >= 0 && m_attempts > m_fail_after)
        m_failing = true;
    return m_failing;
}

int Device::smbus(uint8_t read_write, uint8_t command, uint32_t size, uint8_t* data)
{
    const bool write = read_write == I2C_SMBUS_WRITE;
    // Quick transfers are not counted as write attempts; once failing, even reads and quick
    // transfers return -EIO.
    if (m_failing || (write && size != I2C_SMBUS_QUICK && writeFails()))
        return -EIO;
    switch (size) {
    case I2C_SMBUS_QUICK:
        return 0;
    case I2C_SMBUS_BYTE:
        // A byte write only sets the pointer; a byte read returns the register the pointer names
        // and does not advance it.
        if (write) {
            m_pointer = command;
            return 0;
        }
        loadInputs();
        data[0] = readReg(m_pointer);
        return 0;
    case I2C_SMBUS_BYTE_DATA:
        if (write) {
            onWriteByte(command, data[0]);
        } else {
            loadInputs();
            data[0] = readReg(command);
        }
        return 0;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA: {
        // data[0] holds the block length and the bytes follow from data[1], as in the kernel's
        // i2c_smbus_data block layout.
        const std::size_t n = data[0];
        if (n > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        if (write) {
            onWriteBlock(command, data + 1, n);
        } else {
            loadInputs();
            // The uint8_t cast wraps addresses past 0xFF: 3 bytes from 0xFE read 0xFE, 0xFF and
            // 0x00.
            for (std::size_t i = 0; i < n; ++i)
                data[1 + i] = readReg(static_cast<uint8_t>(command + i));
        }
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

long Device::rawWrite(const uint8_t* bytes, std::size_t n)
{
    // Every raw write counts as an attempt, even an empty one; on success the whole count n is
    // reported as written.
    if (m_failing || writeFails())
        return -EIO;
    onRawWrite(bytes, n);
    return static_cast<long>(n);
}

void Device::onWriteByte(uint8_t reg, uint8_t value)
{
    m_regs[reg] = value;
    char line[16];
    std::snprintf(line, sizeof line, "%02x: %02x", reg, value);
    record(line);
}

void Device::onWriteBlock(uint8_t reg, const uint8_t* bytes, std::size_t n)
{
    // Register addresses wrap past 0xFF as in reads. The log line shows the start register and
    // then the bytes, such as "10: 01 02".
    for (std::size_t i = 0; i < n; ++i)
        m_regs[static_cast<uint8_t>(reg + i)] = bytes[i];
    char head[8];
    std::snprintf(head, sizeof head, "%02x: ", reg);
    record(head + hex(bytes, n));
}

void Device::onRawWrite(const uint8_t* bytes, std::size_t n)
{
    // The first byte sets the pointer and any further bytes fill registers upward from it. {0x05,
    // 0xaa, 0xbb} sets the pointer to 0x05, register 0x05 to 0xaa and 0x06 to 0xbb. An empty write
    // changes nothing but is still recorded.
    if (n > 0) {
        m_pointer = bytes[0];
        for (std::size_t i = 1; i < n; ++i)
            m_regs[static_cast<uint8_t>(bytes[0] + i - 1)] = bytes[i];
    }
    record(hex(bytes, n));
}

uint8_t Device::readReg(uint8_t reg)
{
    auto it = m_regs.find(reg);
    // Registers never written or preset read as 0.
    return it == m_regs.end() ? 0 : it->second;
}

void Device::record(const std::string& line)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds on the monotonic clock with a fractional part: 12 s and 500000 ns give 12000.5.
    m_writes.push_back({line, static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6});
    if (m_writes.size() > kMaxWrites)
        m_writes.pop_front();
}

// Re-reads the whole file on every register read. A missing file leaves registers as they are, and
// lines that don't parse as "RR=VV" are skipped. A later line for the same register wins, and
// values stay in m_regs after the file is gone.
void Device::loadInputs()
{
    if (m_state_base.empty())
        return;
    std::ifstream in(m_state_base + ".in");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        uint8_t reg, v;
        if (eq != std::string::npos && parseHexByte(line.substr(0, eq), reg) && parseHexByte(line.substr(eq + 1), v))
            m_regs[reg] = v;
    }
}

// Does nothing without a state path. Builds the whole text first and then replaces the .txt in one
// step. Register lines come in ascending order because m_regs is a std::map, and describe() lines
// follow them.
void Device::dump()
{
    if (m_state_base.empty())
        return;
    std::string out = "device: " + m_kind + "\n";
    out += "attempts: " + std::to_string(m_attempts) + "\n";
    out += std::string("failing: ") + (m_failing ? "yes" : "no") + "\n";
    for (const auto& w : m_writes) {
        char at[32];
        std::snprintf(at, sizeof at, " @ %.3f", w.at_ms);
        out += "write: " + w.bytes + at + "\n";
    }
    for (const auto& [reg, v] : m_regs) {
        char line[16];
        std::snprintf(line, sizeof line, "reg %02x: %02x\n", reg, v);
        out += line;
    }
    describe(out);
    writeAtomically(m_state_base + ".txt", out);
    extraFiles(m_state_base);
}

// ---- Ssd1306

namespace {

// Argument bytes that follow each multi-byte command of the SSD1306.
int argumentCount(uint8_t c)
{
    // Opcodes not listed take no argument bytes; command() uses this count to collect a command's
    // arguments before acting on it.
    switch (c) {
    case 0x20: case 0x81: case 0x8D: case 0xA8: case 0xD3: case 0xD5: case 0xD9: case 0xDA: case 0xDB:
        return 1;
    case 0x21: case 0x22: case 0xA3:
        return 2;
    case 0x29: case 0x2A:
        return 5;
    case 0x26: case 0x27:
        return 6;
    default:
        return 0;
    }
}

}  // namespace

void Ssd1306::onWriteByte(uint8_t reg, uint8_t value)
{
    // A single byte takes the same path as a block of one.
    onWriteBlock(reg, &value, 1);
}

void Ssd1306::onWriteBlock(uint8_t reg, const uint8_t* bytes, std::size_t n)
{
    // Control byte: bit 6 selects data (1) or command (0).
    for (std::size_t i = 0; i < n; ++i) {
        // The control byte comes once per transfer, so every byte of a block goes the same way:
        // reg 0x40 with 3 bytes writes three data bytes.
        if (reg & 0x40)
            data(bytes[i]);
        else
            command(bytes[i]);
    }
}

// Collects an opcode and its argument bytes in m_pending across calls and acts only when the last
// argument arrives, so a command may be split over transfers. With 0x81 then 0x40, the second call
// sets the contrast to 0x40. Each opcode counts once in m_commands, and its arguments do not.
void Ssd1306::command(uint8_t c)
{
    if (m_pending_args > 0) {
        m_pending.push_back(c);
        if (--m_pending_args > 0)
            return;
    } else {
        ++m_commands;
        m_pending.assign(1, c);
        m_pending_args = argumentCount(c);
        if (m_pending_args > 0)
            return;
    }
    // Opcodes with no branch below, including ones with arguments, are consumed without effect.
    const uint8_t op = m_pending[0];
    const auto arg = [this](std::size_t i) { return m_pending.at(i); };
    if (op == 0xAE || op == 0xAF) {
        m_on = op == 0xAF;
        // Switching the display on or off writes the state files at once.
        dump();
    } else if (op == 0xA6 || op == 0xA7) {
        m_inverse = op == 0xA7;
    } else if (op == 0x81) {
        m_contrast = arg(1);
    } else if (op == 0x8D) {
        m_charge_pump = (arg(1) & 0x04) != 0;
    } else if (op == 0x20) {
        m_mode = arg(1) & 0x03;
    } else if (op == 0x21) {
        // Masking keeps columns in 0..127 and pages in 0..7, the bounds of m_ram.
        m_col_start = m_col = arg(1) & 0x7F;
        m_col_end = arg(2) & 0x7F;
    } else if (op == 0x22) {
        m_page_start = m_page = arg(1) & 0x07;
        m_page_end = arg(2) & 0x07;
    } else if (op >= 0xB0 && op <= 0xB7) {
        m_page = op - 0xB0;
    } else if (op <= 0x0F) {
        // Single-byte column setting: opcodes up to 0x0F set the column's low nibble and
        // 0x10..0x1F its high nibble, so 0x05 then 0x12 gives column 0x25.
        m_col = (m_col & 0xF0) | op;
    } else if (op >= 0x10 && op <= 0x1F) {
        m_col = (m_col & 0x0F) | ((op & 0x0F) << 4);
    }
    m_pending.clear();
}

void Ssd1306::data(uint8_t d)
{
    // Each data byte is a column of 8 vertical pixels on the current page, with bit 0 on top.
    m_ram[m_page][m_col] = d;
    // Captured before the address moves, because the frame test below needs the page this byte
    // went to.
    const bool last_page = m_page == (m_mode == 0 ? m_page_end : 7);
    // Horizontal mode wraps from the end column to the start column and steps from the end page
    // back to the start page. Other modes only step the column, wrapping 127 to 0 on the same
    // page.
    if (m_mode == 0) {
        if (m_col == m_col_end) {
            m_col = m_col_start;
            m_page = m_page == m_page_end ? m_page_start : m_page + 1;
        } else {
            m_col = (m_col + 1) & 0x7F;
        }
    } else {
        m_col = (m_col + 1) & 0x7F;
    }
    // The last byte of the bottom page completes a frame.
    if (last_page && (m_mode == 0 ? m_page == m_page_start && m_col == m_col_start : m_col == 0)) {
        ++m_frames;
        dump();
    }
}

// Draws the RAM as 64 text rows of 128 characters, '#' for a set bit. Row y takes bit y % 8 of
// page y / 8, so row 9 is bit 1 of page 1. Power and inverse don't change this drawing.
void Ssd1306::describe(std::string& out) const
{
    char line[64];
    std::snprintf(line, sizeof line, "display: %s\ncontrast: %02x\ninverse: %s\ncharge pump: %s\n",
                  m_on ? "on" : "off", m_contrast, m_inverse ? "yes" : "no", m_charge_pump ? "on" : "off");
    out += line;
    out += "commands: " + std::to_string(m_commands) + "\n";
    out += "frames: " + std::to_string(m_frames) + "\n";
    out += "ram:\n";
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 128; ++x)
            out += (m_ram[y / 8][x] >> (y % 8) & 1) ? '#' : '.';
        out += '\n';
    }
}

void Ssd1306::extraFiles(const std::string& base) const
{
    // TARVEX_I2C_PNG=off: the text state only, without the cost of a PNG per frame.
    const char* pngSetting = std::getenv("TARVEX_I2C_PNG");
    if (pngSetting && std::strcmp(pngSetting, "off") == 0)
        return;
    // What a person would see: lit pixels light blue on black, 4x.
    constexpr int kScale = 4;
    const std::string path = base + ".png", tmp = path + ".tmp";
    // Written to a temporary file and then renamed, as with the text state, so a reader sees a
    // whole image or the previous one.
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by longjmp back to this setjmp; the branch then frees the structures
    // and deletes the partial file.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        std::remove(tmp.c_str());
        return;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, 128 * kScale, 64 * kScale, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(128 * kScale * 3);
    for (int y = 0; y < 64 * kScale; ++y) {
        for (int x = 0; x < 128 * kScale; ++x) {
            // Each RAM pixel becomes a kScale by kScale block: output (x, y) maps to RAM pixel (x
            // / 4, y / 4). A pixel is lit when its bit differs from m_inverse, and nothing is lit
            // while the display is off.
            const bool lit = m_on && ((m_ram[y / kScale / 8][x / kScale] >> (y / kScale % 8) & 1) != m_inverse);
            row[x * 3] = lit ? 0x90 : 0x08;
            row[x * 3 + 1] = lit ? 0xD8 : 0x08;
            row[x * 3 + 2] = lit ? 0xFF : 0x10;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// ---- Ncp5623

void Ncp5623::onRawWrite(const uint8_t* bytes, std::size_t n)
{
    // Each byte is its own register write: the top three bits name the register and the low five
    // give the value, so 0x45 sets register 2 to 0x05. Reads still come from m_regs through
    // readReg.
    for (std::size_t i = 0; i < n; ++i)
        m_regs[bytes[i] >> 5] = bytes[i] & 0x1F;
    record(hex(bytes, n));
}

// ---- factory

namespace {

// A device whose address cannot be bound, because bindable() returns false.
class Busy : public Device {
public:
    Busy() : Device("busy") {}
    bool bindable() const override { return false; }
};

}  // namespace

// aw2023, sim and generic all get the plain register Device, told apart only by the kind in their
// dump. Any other kind returns nullptr, which callers must check.
std::unique_ptr<Device> makeDevice(const std::string& kind)
{
    if (kind == "ssd1306")
        return std::make_unique<Ssd1306>();
    if (kind == "ncp5623")
        return std::make_unique<Ncp5623>();
    if (kind == "busy")
        return std::make_unique<Busy>();
    // Register devices: writes recorded, registers readable.
    if (kind == "aw2023" || kind == "sim" || kind == "generic")
        return std::make_unique<Device>(kind);
    return nullptr;
}

}  // namespace i2cdouble
