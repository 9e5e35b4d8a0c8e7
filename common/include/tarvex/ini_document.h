#pragma once
// The INI dialect of the files the settings are mirrored into, read as inih
// reads it, except that nothing is ever cut: a long line stays one line, with
// its whole section name, key and value.
//
// The document model is a JSON object of sections ("" for keys before the
// first header), each an object of keys holding their text. Names are
// lower-cased; a repeated key (also across headers of the same name) holds
// its values in file order joined by a line feed; a header without keys
// gives no section; comments and blank lines are dropped.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::ini {

enum class LineKind { Blank, Comment, Section, Key, Continuation, Error };

struct Line {
    LineKind kind = LineKind::Blank;
    std::string name;   // section name or key, trimmed, case kept
    std::string value;  // trimmed, inline comment removed
};

// One line, without its line feed. `after_key` tells that a key line came
// earlier in the same section, so an indented line continues its value.
Line parseLine(std::string_view line, bool after_key);

nlohmann::json parseDocument(std::string_view text);

// Reads the file at `path` and merges its sections into `document` (made an
// object first). A file that cannot be read prints "Can't load '<path>'" and
// leaves the document alone; false then.
bool loadInto(const std::string& path, nlohmann::json& document);

// Each named section starts with "[name]"; each key is written as key,
// `separator`, text; each section ends with one empty line. Members that are
// not objects are skipped; a value that is not a string throws
// nlohmann::json::type_error 302.
std::string writeDocument(const nlohmann::json& document, std::string_view separator);

}  // namespace tarvex::ini
