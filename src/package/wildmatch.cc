#include "package/wildmatch.h"

#include <algorithm>
#include <utility>

#include "package/git_ctype.h"

namespace tarn {

// The pattern becomes a row of steps, and matching follows every position in
// that row at once, one text byte at a time (a position set rather than
// backtracking), so neither a long pattern nor a long text can make it recurse
// or take exponential time.
enum class WildPattern::Op : uint8_t {
  Byte,  // one given byte
  Any,   // "?"
  Set,   // "[...]"
  Star,  // any run of bytes but "/"
  CrossStar,  // any run of bytes
  Fail,  // a malformed set or a lone trailing backslash: matches nothing
  // Reads nothing: goes on to the next step, or past the two after it. It
  // leads a "**/" unit (CrossStar, "/"), which may also take no component.
  MaySkip,
};

namespace {

// The test of a class such as "alpha" in "[[:alpha:]]", or null for an
// unknown name. Git's own ASCII tests, not the C library's, which follow the
// locale and count \v and \f as space.
using ClassTest = bool (*)(int);
ClassTest class_named(std::string_view name) {
  static constexpr std::pair<std::string_view, ClassTest> kClasses[] = {
      {"alnum", git_ctype::is_alnum}, {"alpha", git_ctype::is_alpha},
      {"blank", git_ctype::is_blank}, {"cntrl", git_ctype::is_cntrl},
      {"digit", git_ctype::is_digit}, {"graph", git_ctype::is_graph},
      {"lower", git_ctype::is_lower}, {"print", git_ctype::is_print},
      {"punct", git_ctype::is_punct}, {"space", git_ctype::is_space},
      {"upper", git_ctype::is_upper}, {"xdigit", git_ctype::is_xdigit},
  };
  for (const auto& [known, test] : kClasses) {
    if (known == name) return test;
  }
  return nullptr;
}

// Reads the set that starts at p[*pos] ("[") into `members`, leaving *pos on
// the closing "]". False when the set is malformed (unclosed, an unknown
// class name), which makes the whole pattern match nothing.
bool parse_set(std::string_view p, size_t* pos, std::bitset<256>* members) {
  size_t i = *pos + 1;
  auto at = [&](size_t k) -> char { return k < p.size() ? p[k] : '\0'; };
  bool negated = false;
  if (at(i) == '!' || at(i) == '^') {
    negated = true;
    ++i;
  }
  int prev = -1;  // the previous plain member, the start of a possible range
  bool first = true;
  while (first || at(i) != ']') {
    first = false;
    if (i >= p.size()) return false;
    char pc = p[i];
    if (pc == '\\') {
      if (++i >= p.size()) return false;
      pc = p[i];
      members->set(static_cast<unsigned char>(pc));
      prev = static_cast<unsigned char>(pc);
    } else if (pc == '-' && prev >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      char hi = p[++i];
      if (hi == '\\') {
        if (++i >= p.size()) return false;
        hi = p[i];
      }
      for (int c = prev; c <= static_cast<unsigned char>(hi); ++c) members->set(c);
      prev = -1;
    } else if (pc == '[' && at(i + 1) == ':') {
      const size_t name_start = i + 2;
      size_t q = name_start;
      while (q < p.size() && p[q] != ']') ++q;
      if (q >= p.size()) return false;
      if (q - name_start < 1 || p[q - 1] != ':') {
        // Not "[:name:]": the "[" is a plain member.
        members->set('[');
        prev = '[';
      } else {
        const ClassTest test = class_named(p.substr(name_start, q - 1 - name_start));
        if (test == nullptr) return false;
        for (int c = 0; c < 256; ++c) {
          if (test(c)) members->set(c);
        }
        i = q;
        prev = -1;
      }
    } else {
      members->set(static_cast<unsigned char>(pc));
      prev = static_cast<unsigned char>(pc);
    }
    ++i;
  }
  *pos = i;
  if (negated) members->flip();
  return true;
}

// The positions reached so far in a long pattern, without repeats.
class PositionSet {
 public:
  explicit PositionSet(size_t size) : mark_(size, 0) {}

  void clear() {
    ++generation_;
    list_.clear();
  }
  bool add(uint32_t pos) {
    if (mark_[pos] == generation_) return false;
    mark_[pos] = generation_;
    list_.push_back(pos);
    return true;
  }
  bool contains(uint32_t pos) const { return mark_[pos] == generation_; }
  const std::vector<uint32_t>& list() const { return list_; }

 private:
  std::vector<uint32_t> mark_;
  std::vector<uint32_t> list_;
  uint32_t generation_ = 1;
};

}  // namespace

void WildPattern::add(Op op, char byte, uint32_t set) { steps_.push_back(Step{op, byte, set}); }

WildPattern::WildPattern(std::string_view p, WildFlags flags)
    : path_mode_(flags == WildFlags::PathName) {
  for (size_t i = 0; i < p.size(); ++i) {
    const char pc = p[i];
    if (pc == '\\') {
      // An escaped byte; a lone trailing backslash matches nothing.
      if (++i >= p.size()) {
        add(Op::Fail);
      } else {
        add(Op::Byte, p[i]);
      }
    } else if (pc == '?') {
      add(Op::Any);
    } else if (pc == '[') {
      std::bitset<256> members;
      if (!parse_set(p, &i, &members)) {
        add(Op::Fail);
        break;  // nothing after it can change the outcome
      }
      if (path_mode_) members.reset('/');
      sets_.push_back(members);
      add(Op::Set, 0, static_cast<uint32_t>(sets_.size() - 1));
    } else if (pc == '*') {
      const size_t first = i;
      while (i + 1 < p.size() && p[i + 1] == '*') ++i;
      const size_t after = i + 1;
      if (!path_mode_) {
        add(Op::CrossStar);
        continue;
      }
      // "**" that stands for whole components may take "/" too.
      const bool whole = after - first >= 2 && (first == 0 || p[first - 1] == '/') &&
                         (after == p.size() || p[after] == '/' ||
                          (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/'));
      if (whole && after < p.size() && p[after] == '/') {
        ++i;  // the "/" belongs to the unit
        // "**/" twice in a row means no more than once: drop the repeat.
        const size_t n = steps_.size();
        if (n >= 3 && steps_[n - 3].op == Op::MaySkip && steps_[n - 1].op == Op::Byte &&
            steps_[n - 1].byte == '/') {
          continue;
        }
        add(Op::MaySkip);
        add(Op::CrossStar);
        add(Op::Byte, '/');
      } else {
        add(whole ? Op::CrossStar : Op::Star);
      }
    } else {
      add(Op::Byte, pc);
    }
  }

  if (steps_.size() < 64) {
    std::array<uint64_t, 256> accepts{};
    for (size_t i = 0; i < steps_.size(); ++i) {
      const uint64_t bit = uint64_t{1} << i;
      switch (steps_[i].op) {
        case Op::Byte:
        case Op::Any:
        case Op::Set:
          for (int c = 0; c < 256; ++c) {
            if (steps_accept(steps_[i], static_cast<unsigned char>(c))) accepts[c] |= bit;
          }
          break;
        case Op::Star: star_ |= bit; next_free_ |= bit; break;
        case Op::CrossStar: cross_star_ |= bit; next_free_ |= bit; break;
        case Op::MaySkip: skip_ |= bit; next_free_ |= bit; break;
        case Op::Fail: break;
      }
    }
    for (int c = 0; c < 256; ++c) {
      const auto known = std::ranges::find(class_accepts_, accepts[c]);
      byte_class_[c] = static_cast<uint8_t>(known - class_accepts_.begin());
      if (known == class_accepts_.end()) class_accepts_.push_back(accepts[c]);
    }
    // Moves that read nothing only go forward: the longest chain of them,
    // counted from the end, bounds how often the closure below must spread.
    std::vector<int> longest(steps_.size() + 4, 0);
    for (size_t i = steps_.size(); i-- > 0;) {
      const uint64_t bit = uint64_t{1} << i;
      if (next_free_ & bit) longest[i] = 1 + longest[i + 1];
      if (skip_ & bit) longest[i] = std::max(longest[i], 1 + longest[i + 3]);
      chain_ = std::max(chain_, longest[i]);
    }
  }
}

bool WildPattern::steps_accept(const Step& s, unsigned char c) const {
  switch (s.op) {
    case Op::Byte: return c == static_cast<unsigned char>(s.byte);
    case Op::Any: return !path_mode_ || c != '/';
    case Op::Set: return sets_[s.set].test(c);
    default: return false;
  }
}

bool WildPattern::matches(std::string_view text) const {
  return steps_.size() < 64 ? matches_small(text) : matches_large(text);
}

// Positions as the bits of one word; bit steps_.size() is the end.
bool WildPattern::matches_small(std::string_view text) const {
  const auto closure = [this](uint64_t s) {
    for (int k = 0; k < chain_; ++k) s |= ((s & next_free_) << 1) | ((s & skip_) << 3);
    return s;
  };
  uint64_t cur = closure(1);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const uint64_t next = (cur & (c == '/' ? cross_star_ : (star_ | cross_star_))) |
                          ((cur & class_accepts_[byte_class_[c]]) << 1);
    if (next == 0) return false;
    cur = closure(next);
  }
  return (cur >> steps_.size()) & 1;
}

bool WildPattern::matches_large(std::string_view text) const {
  const auto end = static_cast<uint32_t>(steps_.size());
  PositionSet cur(end + 1), next(end + 1);
  std::vector<uint32_t> pending;
  // Adds `pos` and every position reachable from it without reading a byte.
  const auto reach = [&](PositionSet& set, uint32_t pos) {
    pending.push_back(pos);
    while (!pending.empty()) {
      const uint32_t p = pending.back();
      pending.pop_back();
      if (!set.add(p) || p == end) continue;
      const Op op = steps_[p].op;
      if (op == Op::Star || op == Op::CrossStar || op == Op::MaySkip) pending.push_back(p + 1);
      if (op == Op::MaySkip) pending.push_back(p + 3);
    }
  };
  cur.clear();
  reach(cur, 0);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    next.clear();
    for (const uint32_t pos : cur.list()) {
      if (pos == end) continue;
      const Step& s = steps_[pos];
      if (s.op == Op::CrossStar || (s.op == Op::Star && c != '/')) {
        reach(next, pos);
      } else if (steps_accept(s, c)) {
        reach(next, pos + 1);
      }
    }
    if (next.list().empty()) return false;
    std::swap(cur, next);
  }
  return cur.contains(end);
}

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags) {
  return WildPattern(pattern, flags).matches(text);
}

}  // namespace tarn
