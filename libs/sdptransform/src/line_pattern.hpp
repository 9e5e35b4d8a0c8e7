#pragma once
// The regular expressions of the SDP grammar, matched without recursion.
//
// std::regex backtracks by recursion, one frame per character, so a long
// attribute line overflows the stack of a worker thread. This matcher runs
// the pattern as a Pike machine instead: all alternatives advance together
// over the text, once per character, in the order a backtracking engine
// would try them, so it finds the same match (leftmost, first alternative
// first, greedy repeats) in time linear in the text and constant stack.
//
// The syntax is the subset of ECMAScript the grammar uses: literals and
// escapes (\d \w \s \S \. \/ \- \* \xHH), ".", classes ("[...]", "[^...]",
// ranges), groups "(...)" and "(?:...)", "|", the greedy "*", "+", "?", and
// the anchors "^" and "$" (start and end of the text). Anything else throws
// std::invalid_argument when the pattern is compiled.

#include <bitset>
#include <optional>
#include <string_view>
#include <vector>

namespace sdptransform {

class LinePattern {
public:
    explicit LinePattern(std::string_view pattern);

    // The first match in `text` as std::regex_search finds it: the whole
    // match and then each capturing group (empty when it took no part).
    using Groups = std::vector<std::optional<std::string_view>>;
    bool search(std::string_view text, Groups& groups) const;
    // True when the whole of `text` matches.
    bool matchesWhole(std::string_view text) const;

    std::size_t groupCount() const { return m_groups; }

private:
    enum class Op { Set, Split, Jump, Save, Begin, End, Match };
    struct Instruction {
        Op op;
        int x = 0;  // Split: preferred branch; Jump: target; Save: slot
        int y = 0;  // Split: other branch
        std::bitset<256> set;
    };
    class Compiler;

    bool run(std::string_view text, bool whole, std::vector<int>& slots) const;

    std::vector<Instruction> m_program;
    std::size_t m_groups = 0;
    bool m_anchored = false;  // starts with "^": only a match at the start
};

}  // namespace sdptransform
