/*
 * Compiles a pattern string into a small instruction program and runs that program over text as a
 * Pike machine. The Compiler parses the pattern by recursive descent into a Node tree
 * (alternation, then sequence with postfix repeats, then atom) and generates instructions from
 * that tree, bracketing them with capture slots 0 and 1 and ending in Match. run keeps two
 * ThreadLists, the threads reading the current character and those for the next, and walks the
 * text once. search and matchesWhole are its two entry points: search turns the winning thread's
 * slots into groups, and matchesWhole only reports success.
 */
#include "line_pattern.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace sdptransform {
namespace {

using Set = std::bitset<256>;

// Sets every byte from first to last inclusive. The counter is unsigned and wider than a char, so
// a last of 255 still ends the loop. A first greater than last gives an empty set.
Set range(unsigned char first, unsigned char last)
{
    Set s;
    for (unsigned c = first; c <= last; ++c)
        s.set(c);
    return s;
}

Set digits()
{
    return range('0', '9');
}

Set wordChars()
{
    Set s = range('a', 'z') | range('A', 'Z') | digits();
    s.set('_');
    return s;
}

Set spaces()
{
    Set s;
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        s.set(static_cast<unsigned char>(c));
    return s;
}

// The parsed pattern: a tree, turned into the machine's program afterwards.
struct Node {
    // Literals, escapes, '.' and classes all become Set. Group, Star, Plus and Optional have
    // exactly one child, while Concat and Alternation can have any number. An empty Concat matches
    // the empty string.
    enum class Kind { Set, Begin, End, Group, Concat, Alternation, Star, Plus, Optional } kind;
    Set set;
    int group = -1;  // Group: capture index, -1 for "(?:"
    std::vector<std::unique_ptr<Node>> children;
};

}  // namespace

// Used once per pattern. m_at is the parse position shared by every parsing method, and m_out is
// set only after parsing has finished.
class LinePattern::Compiler {
public:
    explicit Compiler(std::string_view pattern) : m_pattern(pattern) {}

    void compile(LinePattern& out)
    {
        auto tree = alternation();
        // alternation stops only at the end of the pattern or at a ')' it cannot close, so unread
        // text here means an unbalanced ')'.
        if (m_at != m_pattern.size())
            fail("unexpected ')'");
        m_out = &out;
        // Slots 0 and 1 hold the start and end of the whole match, which search returns as group
        // 0. Group n uses slots 2n and 2n+1.
        emit(Op::Save, 0);
        generate(*tree);
        emit(Op::Save, 1);
        emit(Op::Match);
        out.m_groups = static_cast<std::size_t>(m_groups);
        // Only a top-level sequence starting with '^' is marked anchored, so "^a|^b" is not. That
        // costs speed but not correctness, because the Begin instruction itself rejects every
        // position but 0.
        out.m_anchored = !tree->children.empty() && tree->kind == Node::Kind::Concat &&
                         tree->children.front()->kind == Node::Kind::Begin;
        if (tree->kind == Node::Kind::Begin)
            out.m_anchored = true;
    }

private:
    [[noreturn]] void fail(const char* what) const
    {
        throw std::invalid_argument("Pattern " + std::string(m_pattern) + ": " + what);
    }

    bool more() const { return m_at < m_pattern.size(); }
    char peek() const { return m_pattern[m_at]; }

    std::unique_ptr<Node> make(Node::Kind kind)
    {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        return n;
    }

    // Returns the sequence itself when there is no '|', so an Alternation appears only when
    // needed. "a|" gives a second branch that is an empty Concat.
    std::unique_ptr<Node> alternation()
    {
        auto first = sequence();
        if (!more() || peek() != '|')
            return first;
        auto alt = make(Node::Kind::Alternation);
        alt->children.push_back(std::move(first));
        while (more() && peek() == '|') {
            ++m_at;
            alt->children.push_back(sequence());
        }
        return alt;
    }

    // Reads atoms until '|', ')' or the end, wrapping each atom in its postfix repeats from left
    // to right. "a+?" is rejected as lazy, but "a*+" nests a Plus around a Star.
    std::unique_ptr<Node> sequence()
    {
        auto seq = make(Node::Kind::Concat);
        while (more() && peek() != '|' && peek() != ')') {
            auto atom = this->atom();
            while (more() && (peek() == '*' || peek() == '+' || peek() == '?')) {
                const char q = m_pattern[m_at++];
                if (more() && peek() == '?')
                    fail("lazy repeats are not supported");
                auto repeat = make(q == '*' ? Node::Kind::Star : q == '+' ? Node::Kind::Plus : Node::Kind::Optional);
                repeat->children.push_back(std::move(atom));
                atom = std::move(repeat);
            }
            seq->children.push_back(std::move(atom));
        }
        return seq;
    }

    std::unique_ptr<Node> atom()
    {
        const char c = m_pattern[m_at++];
        switch (c) {
        case '^':
            return make(Node::Kind::Begin);
        case '$':
            return make(Node::Kind::End);
        case '(': {
            auto group = make(Node::Kind::Group);
            // Capture numbers follow the order of the opening '(' characters, starting at 1,
            // because m_groups is bumped before the body is parsed. In "((a)b)" the outer group is
            // 1 and the inner group is 2.
            if (m_pattern.substr(m_at, 2) == "?:") {
                m_at += 2;
            } else if (more() && peek() == '?') {
                fail("only (?: groups are supported");
            } else {
                group->group = ++m_groups;
            }
            group->children.push_back(alternation());
            if (!more() || peek() != ')')
                fail("missing ')'");
            ++m_at;
            return group;
        }
        case '[': {
            auto node = make(Node::Kind::Set);
            node->set = characterClass();
            return node;
        }
        case '.': {
            auto node = make(Node::Kind::Set);
            // '.' accepts any byte except the two line-break bytes.
            node->set.set();
            node->set.reset('\n');
            node->set.reset('\r');
            return node;
        }
        // A repeat with nothing to repeat, such as a leading '*' or "a|*", lands here, and so does
        // a '{'. Counted repeats are not part of the syntax.
        case '*':
        case '+':
        case '?':
        case ')':
        case '{':
        case '|':
            fail("misplaced operator");
        case '\\': {
            auto node = make(Node::Kind::Set);
            node->set = escape();
            return node;
        }
        // Any other byte stands for itself, including '/', '-' and ']' outside a class.
        default: {
            auto node = make(Node::Kind::Set);
            node->set.set(static_cast<unsigned char>(c));
            return node;
        }
        }
    }

    // After a backslash, outside or inside a class.
    Set escape()
    {
        if (!more())
            fail("trailing backslash");
        const char c = m_pattern[m_at++];
        switch (c) {
        case 'd':
            return digits();
        case 'w':
            return wordChars();
        case 's':
            return spaces();
        case 'S':
            return ~spaces();
        case 'D':
            return ~digits();
        case 'W':
            return ~wordChars();
        case 't':
            return Set().set('\t');
        // Reads exactly the two characters after "\x" in base 16. Two hex digits give at most 255,
        // so the value always fits the 256-bit set.
        case 'x': {
            if (m_at + 2 > m_pattern.size())
                fail("short \\x escape");
            const auto value = std::stoul(std::string(m_pattern.substr(m_at, 2)), nullptr, 16);
            m_at += 2;
            return Set().set(value);
        }
        default:
            // A letter or digit with no meaning above throws, so an escape such as \n or \b is
            // never read as a literal. Punctuation such as \. \/ \- \* stands for the character
            // itself.
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                fail("unsupported escape");
            return Set().set(static_cast<unsigned char>(c));
        }
    }

    // After "[", up to and with the closing "]".
    Set characterClass()
    {
        bool negated = false;
        if (more() && peek() == '^') {
            negated = true;
            ++m_at;
        }
        Set out;
        // A ']' right after "[" or "[^" is a member, not the end, so "[]a]" holds ']' and 'a'.
        bool first = true;
        while (true) {
            if (!more())
                fail("missing ']'");
            const char c = m_pattern[m_at++];
            if (c == ']' && !first)
                break;
            first = false;
            if (c == '\\') {
                const Set s = escape();
                out |= s;
                continue;
            }
            // A '-' between two characters makes a range, but a '-' just before ']' is literal, so
            // "[a-]" holds 'a' and '-'. An escape cannot start a range: in "[\d-x]" the '-' and
            // 'x' are plain members.
            if (m_at + 1 < m_pattern.size() && peek() == '-' && m_pattern[m_at + 1] != ']') {
                const char last = m_pattern[m_at + 1];
                if (last == '\\')
                    fail("escaped range ends are not supported");
                m_at += 2;
                out |= range(static_cast<unsigned char>(c), static_cast<unsigned char>(last));
                continue;
            }
            out.set(static_cast<unsigned char>(c));
        }
        // Negation complements all 256 bytes, so "[^\s=]" also accepts bytes above 127.
        return negated ? ~out : out;
    }

    // Returns the new instruction's index, so Split and Jump targets that are not yet known can be
    // patched once the code after them exists.
    int emit(Op op, int x = 0, int y = 0)
    {
        m_out->m_program.push_back({op, x, y, {}});
        return static_cast<int>(m_out->m_program.size()) - 1;
    }

    int here() const { return static_cast<int>(m_out->m_program.size()); }

    // Code generation recurses over the pattern's own nesting (a few levels),
    // never over the text.
    void generate(const Node& n)
    {
        auto& program = m_out->m_program;
        switch (n.kind) {
        case Node::Kind::Set:
            program.push_back({Op::Set, 0, 0, n.set});
            break;
        case Node::Kind::Begin:
            emit(Op::Begin);
            break;
        case Node::Kind::End:
            emit(Op::End);
            break;
        case Node::Kind::Group:
            if (n.group >= 0)
                emit(Op::Save, 2 * n.group);
            generate(*n.children.front());
            if (n.group >= 0)
                emit(Op::Save, 2 * n.group + 1);
            break;
        case Node::Kind::Concat:
            for (const auto& c : n.children)
                generate(*c);
            break;
        // Each branch except the last is preceded by a Split that prefers it (x) over the rest (y)
        // and is followed by a Jump past the last branch, patched at the end. "a|b" becomes: 0
        // Save 0, 1 Split 2/4, 2 Set a, 3 Jump 5, 4 Set b, 5 Save 1, 6 Match.
        case Node::Kind::Alternation: {
            std::vector<int> jumps;
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                if (i + 1 < n.children.size()) {
                    const int split = emit(Op::Split);
                    program[static_cast<std::size_t>(split)].x = here();
                    generate(*n.children[i]);
                    jumps.push_back(emit(Op::Jump));
                    program[static_cast<std::size_t>(split)].y = here();
                } else {
                    generate(*n.children[i]);
                }
            }
            for (int j : jumps)
                program[static_cast<std::size_t>(j)].x = here();
            break;
        }
        // The Split prefers another pass (x) over leaving (y), which makes the repeat greedy. The
        // Jump brings each pass back to the Split.
        case Node::Kind::Star: {
            const int split = emit(Op::Split);
            program[static_cast<std::size_t>(split)].x = here();
            generate(*n.children.front());
            emit(Op::Jump, split);
            program[static_cast<std::size_t>(split)].y = here();
            break;
        }
        // The body runs once before the Split, and the Split's preferred branch loops back to the
        // start of the body.
        case Node::Kind::Plus: {
            const int start = here();
            generate(*n.children.front());
            const int split = emit(Op::Split, start);
            program[static_cast<std::size_t>(split)].y = here();
            break;
        }
        // Prefers trying the body over skipping it.
        case Node::Kind::Optional: {
            const int split = emit(Op::Split);
            program[static_cast<std::size_t>(split)].x = here();
            generate(*n.children.front());
            program[static_cast<std::size_t>(split)].y = here();
            break;
        }
        }
    }

    std::string_view m_pattern;
    std::size_t m_at = 0;
    int m_groups = 0;
    LinePattern* m_out = nullptr;
};

// Compile errors throw std::invalid_argument from here, so a LinePattern only exists with a
// complete program.
LinePattern::LinePattern(std::string_view pattern)
{
    Compiler(pattern).compile(*this);
}

namespace {

// The threads of one step, in priority order, each with its capture slots.
struct ThreadList {
    // seen is sized by the program so it can be indexed by pc. clear bumps stamp instead of
    // refilling seen, so resetting costs the same whatever the program's size.
    explicit ThreadList(std::size_t programSize, std::size_t slots) : seen(programSize, 0), slotCount(slots) {}

    void clear()
    {
        pcs.clear();
        slots.clear();
        ++stamp;
    }

    // Holds only Set and Match pcs; add follows every other kind of instruction and never queues
    // it.
    std::vector<int> pcs;
    std::vector<int> slots;  // slotCount per thread
    std::vector<unsigned> seen;  // == stamp: the pc is on this list already
    unsigned stamp = 1;
    std::size_t slotCount;
};

}  // namespace

// Returns whether a match was found and, when one was, leaves the winning thread's slots in best.
// With whole set, only a match that starts at 0 and ends at the end of the text counts.
bool LinePattern::run(std::string_view text, bool whole, std::vector<int>& best) const
{
    // Two slots for each capture group plus two for the whole match. -1 marks a slot that has not
    // been set.
    const std::size_t slotCount = 2 * (m_groups + 1);
    ThreadList current(m_program.size(), slotCount), next(m_program.size(), slotCount);
    std::vector<int> working(slotCount, -1);

    // Adds the thread at `pc` and everything it reaches without reading, in
    // the order a backtracking engine would try them (an explicit stack:
    // entries either explore a pc or put a capture slot back).
    struct Entry {
        bool restore;
        int a, b;  // explore: pc; restore: slot, value
    };
    std::vector<Entry> stack;
    auto add = [&](ThreadList& list, int pc, std::size_t pos) {
        stack.push_back({false, pc, 0});
        while (!stack.empty()) {
            const Entry e = stack.back();
            stack.pop_back();
            if (e.restore) {
                working[static_cast<std::size_t>(e.a)] = e.b;
                continue;
            }
            const auto at = static_cast<std::size_t>(e.a);
            // The first path to reach a pc in a step has the highest priority, so later arrivals
            // are dropped. This also stops "(a*)*" from cycling on empty passes.
            if (list.seen[at] == list.stamp)
                continue;
            list.seen[at] = list.stamp;
            const auto& in = m_program[at];
            switch (in.op) {
            case Op::Jump:
                stack.push_back({false, in.x, 0});
                break;
            case Op::Split:
                // y is pushed first so that x, the preferred branch, is popped and explored first.
                stack.push_back({false, in.y, 0});
                stack.push_back({false, in.x, 0});
                break;
            case Op::Save:
                // The restore entry sits below the continuation. Once everything reachable after
                // the Save has been queued, the slot gets its old value back, so the other side of
                // an enclosing Split is explored with the captures it should see.
                stack.push_back({true, in.x, working[static_cast<std::size_t>(in.x)]});
                working[static_cast<std::size_t>(in.x)] = static_cast<int>(pos);
                stack.push_back({false, e.a + 1, 0});
                break;
            case Op::Begin:
                if (pos == 0)
                    stack.push_back({false, e.a + 1, 0});
                break;
            case Op::End:
                if (pos == text.size())
                    stack.push_back({false, e.a + 1, 0});
                break;
            case Op::Set:
            case Op::Match:
                // Queues the thread together with a copy of the captures it carries.
                list.pcs.push_back(e.a);
                list.slots.insert(list.slots.end(), working.begin(), working.end());
                break;
            }
        }
    };

    bool matched = false;
    for (std::size_t pos = 0;; ++pos) {
        // A new start has the lowest priority: earlier starts match first.
        if (!matched && (pos == 0 || (!m_anchored && !whole))) {
            std::fill(working.begin(), working.end(), -1);
            add(current, 0, pos);
        }
        // No thread is left and none can be seeded, so no match can begin or continue.
        if (current.pcs.empty())
            break;
        next.clear();
        for (std::size_t t = 0; t < current.pcs.size(); ++t) {
            const auto& in = m_program[static_cast<std::size_t>(current.pcs[t])];
            const auto slotsBegin = current.slots.begin() + static_cast<std::ptrdiff_t>(t * slotCount);
            if (in.op == Op::Match) {
                // In whole mode a Match before the end is dropped, while the lower-priority
                // threads after it keep running.
                if (whole && pos != text.size())
                    continue;
                best.assign(slotsBegin, slotsBegin + static_cast<std::ptrdiff_t>(slotCount));
                matched = true;
                break;  // the threads after this one would only match with lower priority
            }
            // A Set thread survives only when the byte at pos is in its set. Past the end nothing
            // is read, so only Match threads act in the last step.
            if (pos < text.size() && in.set.test(static_cast<unsigned char>(text[pos]))) {
                // add reads captures from working, so this thread's own slots are copied in first.
                std::copy(slotsBegin, slotsBegin + static_cast<std::ptrdiff_t>(slotCount), working.begin());
                add(next, current.pcs[t] + 1, pos + 1);
            }
        }
        // next becomes current for pos + 1. The loop ends after pos == text.size() has been
        // processed.
        std::swap(current, next);
        if (pos >= text.size())
            break;
    }
    return matched;
}

bool LinePattern::search(std::string_view text, Groups& groups) const
{
    std::vector<int> slots;
    if (!run(text, false, slots))
        return false;
    // Group g is the text between slots 2g and 2g+1. It stays std::nullopt unless both slots are
    // set and the end is not before the start, so a group inside a branch that was not taken comes
    // back empty.
    groups.assign(m_groups + 1, std::nullopt);
    for (std::size_t g = 0; g <= m_groups; ++g) {
        const int begin = slots[2 * g];
        const int end = slots[2 * g + 1];
        if (begin >= 0 && end >= begin)
            groups[g] = text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    }
    return true;
}

bool LinePattern::matchesWhole(std::string_view text) const
{
    std::vector<int> slots;
    // The slots are only needed inside run, so they are discarded.
    return run(text, true, slots);
}

}  // namespace sdptransform
