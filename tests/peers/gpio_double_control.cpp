/*
 * Test-side helpers that create the files the preloaded GPIO double reads (chip list, input
 * levels, pretend holders) and parse the files it produces (levels, requests, the write log).
 * Every path derives from dir(), which reads the same variable and default as the double, so the
 * test and the program under test need the same TARVEX_GPIO_DOUBLE_DIR. reset clears everything
 * left by earlier runs.
 */
#include "gpio_double.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace gpiodouble {

namespace {

std::string linePath(const std::string& chip, int line, const char* suffix)
{
    return dir() + "/" + chip + "/" + std::to_string(line) + suffix;
}

// Written aside and renamed, so the double never reads a half-written file.
void writeFile(const std::string& path, const std::string& text)
{
    // Creates the chip folder on demand, so that setInput works right after reset.
    fs::create_directories(fs::path(path).parent_path());
    // This fixed suffix differs from the double's pid-suffixed temp name, so the two sides never
    // write the same temp file.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, path);
}

// A missing file gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string dir()
{
    const char* d = std::getenv("TARVEX_GPIO_DOUBLE_DIR");
    return d && *d ? d : "/tmp/gpio-double";
}

void reset()
{
    std::error_code ec;
    // The error_code overload lets a missing folder pass; create_directories then throws if the
    // folder cannot be made.
    fs::remove_all(dir(), ec);
    fs::create_directories(dir());
}

void setChips(const std::vector<std::string>& names, int lines)
{
    // Replaces the whole list. An empty names list writes an empty file, which the double treats
    // as no file, so every gpiochipN exists again.
    std::string text;
    for (const auto& n : names)
        text += n + " " + std::to_string(lines) + "\n";
    writeFile(dir() + "/chips", text);
}

void setInput(const std::string& chip, int line, int value)
{
    writeFile(linePath(chip, line, ".value"), value ? "1\n" : "0\n");
}

int level(const std::string& chip, int line)
{
    const std::string text = readFile(linePath(chip, line, ".value"));
    // A missing file gives -1, text starting with '1' gives 1, and anything else gives 0.
    return text.empty() ? -1 : (text[0] == '1' ? 1 : 0);
}

std::string requestOf(const std::string& chip, int line)
{
    std::string text = readFile(linePath(chip, line, ".request"));
    // Strips trailing newlines, so the file text "lte-pwrkey output\n" comes back as "lte-pwrkey
    // output".
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void hold(const std::string& chip, int line, const std::string& consumer)
{
    // The double only checks that this file exists, so any request of the line then fails with
    // EBUSY.
    writeFile(linePath(chip, line, ".request"), consumer + " input\n");
}

std::vector<Write> writes()
{
    std::vector<Write> out;
    std::istringstream in(readFile(dir() + "/writes.log"));
    std::string kind;
    Write w{};
    // Parsing stops at the first row that does not read as five fields.
    while (in >> w.ns >> w.chip >> w.line >> w.value >> kind) {
        w.request = kind == "request";
        out.push_back(w);
    }
    return out;
}

std::vector<Write> waitForWrites(std::size_t count, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto log = writes();
    // Polls every 5 ms until count is reached or the deadline passes. It returns the last read
    // even when it is short, so callers must check its size.
    while (log.size() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = writes();
    }
    return log;
}

}  // namespace gpiodouble
