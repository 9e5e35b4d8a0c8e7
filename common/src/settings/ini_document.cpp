/*
 * Parses INI text into a JSON object of sections, each an object of string values, and writes such
 * an object back as text. parseDocument feeds each line to parseLine and lower-cases section and
 * key names. It joins repeated keys and indented continuation lines with newlines. Keys before any
 * header go under the empty section name, and malformed lines are dropped without a message.
 * writeDocument emits the empty-named section without a header.
 */
#include "tarvex/ini_document.h"

#include <cctype>


namespace tarvex::ini {

namespace {

// The cast keeps bytes above 127 from reaching isspace as negative values.
bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimLeft(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view trimRight(std::string_view s)
{
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Position of the first of `stops`, or of a ";" that follows white space
// (an inline comment), or the end.
std::size_t findStopOrComment(std::string_view s, std::string_view stops)
{
    // after_space starts false, so a ';' at the very start is no comment. ";x" and "a;b" both keep
    // their ';'.
    bool after_space = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (stops.find(s[i]) != std::string_view::npos || (after_space && s[i] == ';'))
            return i;
        after_space = isSpace(s[i]);
    }
    return s.size();
}

// The comment is looked for before the leading blanks go, so "key= ;note"
// has an empty value.
std::string_view valueText(std::string_view s)
{
    return trimRight(trimLeft(s.substr(0, findStopOrComment(s, {}))));
}

std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void addValue(nlohmann::json& document, const std::string& section, const std::string& key, std::string_view value)
{
    nlohmann::json& keys = document[section];
    const auto found = keys.find(key);
    // A second value for the same key is appended after a newline: "k=1" then "k=2" gives "1\n2".
    if (found == keys.end())
        keys[key] = std::string(value);
    else
        found->get_ref<std::string&>().append("\n").append(value);
}

}  // namespace

Line parseLine(std::string_view line, bool after_key)
{
    // start is the line trimmed on both sides. Comparing its length with the right-trimmed line
    // tells whether the line was indented.
    const std::string_view start = trimLeft(trimRight(line));
    if (start.empty())
        return {LineKind::Blank, {}, {}};
    if (start.front() == ';' || start.front() == '#')
        return {LineKind::Comment, {}, {}};
    // This test comes before the section and key tests, so an indented line after a key continues
    // it even if it holds '=' or '['. Indented comments stay comments.
    if (after_key && start.size() < trimRight(line).size())
        return {LineKind::Continuation, {}, std::string(valueText(start))};

    if (start.front() == '[') {
        const std::string_view rest = start.substr(1);
        const std::size_t end = findStopOrComment(rest, "]");
        // A missing ']', or one after an inline comment as in "[a ;x]", makes an error line. Names
        // are not trimmed: "[ a ]" names " a ".
        if (end == rest.size() || rest[end] != ']')
            return {LineKind::Error, {}, {}};
        return {LineKind::Section, std::string(rest.substr(0, end)), {}};
    }

    const std::size_t end = findStopOrComment(start, "=:");
    if (end == start.size() || (start[end] != '=' && start[end] != ':'))
        return {LineKind::Error, {}, {}};
    return {LineKind::Key, std::string(trimRight(start.substr(0, end))),
            std::string(valueText(start.substr(end + 1)))};
}

nlohmann::json parseDocument(std::string_view text)
{
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // A leading byte order mark is skipped so that it does not become part of the first name.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());

    nlohmann::json document = nlohmann::json::object();
    std::string section;
    std::string last_key;  // lower-cased key an indented line continues
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view raw = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        // Blank, comment and error lines leave last_key set, so an indented line after them still
        // continues the previous key. Only a section header clears it.
        const Line line = parseLine(raw, !last_key.empty());
        switch (line.kind) {
        case LineKind::Section:
            section = lowered(line.name);
            last_key.clear();
            break;
        case LineKind::Key:
            last_key = lowered(line.name);
            addValue(document, section, last_key, line.value);
            break;
        case LineKind::Continuation:
            addValue(document, section, last_key, line.value);
            break;
        case LineKind::Blank:
        case LineKind::Comment:
        case LineKind::Error:
            break;
        }
    }
    return document;
}

std::string writeDocument(const nlohmann::json& document, std::string_view separator)
{
    std::string out;
    // nlohmann's default object keeps its keys sorted, so the empty-named section always comes
    // first.
    for (const auto& [name, keys] : document.items()) {
        // Members that are no object, such as a top-level string, are skipped.
        if (!keys.is_object())
            continue;
        if (!name.empty())
            out.append("[").append(name).append("]\n");
        for (const auto& [key, value] : keys.items()) {
            // Every value must be a JSON string: get throws a type error on any other type.
            const std::string text = value.get<std::string>();
            // A ";" after white space would start a comment: such a value
            // follows the separator without the blank.
            const std::string_view between = !text.empty() && text.front() == ';' ? trimRight(separator) : separator;
            out.append(key).append(between).append(text).append("\n");
        }
        // Each section, the empty-named one too, ends with a blank line.
        out.append("\n");
    }
    return out;
}

}  // namespace tarvex::ini
