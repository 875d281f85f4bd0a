#include "package/wildmatch.h"

#include <cctype>
#include <cstring>

namespace tarn {
namespace {

// Outcomes of a sub-match. The two abort values prune the search: no later
// position of the enclosing star can match either.
enum Outcome { kMatch, kNoMatch, kAbortAll, kAbortToDoubleStar };

bool is_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_class(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  *known = false;
  return false;
}

class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text, bool path_mode)
      : p_(pattern), t_(text), path_mode_(path_mode) {}

  Outcome match(size_t p, size_t t) const {
    const size_t start = p;  // "**" is a whole component only at the start or after "/"
    for (; p < p_.size(); ++p, ++t) {
      const char pc = p_[p];
      if (t >= t_.size() && pc != '*') return kAbortAll;
      switch (pc) {
        case '\\':
          // An escaped character; a lone trailing backslash matches nothing.
          if (++p >= p_.size() || t_[t] != p_[p]) return kNoMatch;
          break;
        case '?':
          if (path_mode_ && t_[t] == '/') return kNoMatch;
          break;
        case '[': {
          const Outcome o = match_set(&p, static_cast<unsigned char>(t_[t]));
          if (o != kMatch) return o;
          break;
        }
        case '*':
          return match_star(start, p, t);
        default:
          if (t_[t] != pc) return kNoMatch;
      }
    }
    return t >= t_.size() ? kMatch : kNoMatch;
  }

 private:
  Outcome match_star(size_t start, size_t p, size_t t) const {
    bool cross_slash;
    const size_t first = p;
    while (p < p_.size() && p_[p] == '*') ++p;
    if (p - first >= 2) {
      const bool starts_component = first == start || p_[first - 1] == '/';
      const bool ends_component = p == p_.size() || p_[p] == '/' ||
                                  (p_[p] == '\\' && p + 1 < p_.size() && p_[p + 1] == '/');
      if (path_mode_ && starts_component && ends_component) {
        // "**/" may also stand for no component at all.
        if (p < p_.size() && p_[p] == '/' && match(p + 1, t) == kMatch) return kMatch;
        cross_slash = true;
      } else {
        cross_slash = !path_mode_;
      }
    } else {
      cross_slash = !path_mode_;
    }
    if (p == p_.size()) {
      // A trailing star takes the rest, unless it must stop at a "/".
      if (!cross_slash && t_.find('/', t) != std::string_view::npos) return kNoMatch;
      return kMatch;
    }
    if (!cross_slash && p_[p] == '/') {
      // "*/": the star takes exactly the rest of this component.
      const size_t slash = t_.find('/', t);
      if (slash == std::string_view::npos) return kNoMatch;
      return match(p, slash);
    }
    for (; t < t_.size(); ++t) {
      if (!is_special(p_[p])) {
        // The star must end right before the next occurrence of this literal.
        while (t < t_.size() && t_[t] != p_[p] && (cross_slash || t_[t] != '/')) ++t;
        if (t >= t_.size() || t_[t] != p_[p]) return kNoMatch;
      }
      const Outcome o = match(p, t);
      if (o != kNoMatch) {
        if (!cross_slash || o != kAbortToDoubleStar) return o;
      } else if (!cross_slash && t_[t] == '/') {
        return kAbortToDoubleStar;
      }
    }
    return kAbortAll;
  }

  // Matches one text character against the set that starts at *p ("["),
  // leaving *p on the closing "]".
  Outcome match_set(size_t* pp, unsigned char c) const {
    size_t p = *pp + 1;
    auto at = [&](size_t i) -> char { return i < p_.size() ? p_[i] : '\0'; };
    bool negated = false;
    if (at(p) == '!' || at(p) == '^') {
      negated = true;
      ++p;
    }
    bool matched = false;
    int prev = -1;  // the previous plain member, the start of a possible range
    bool first = true;
    while (first || at(p) != ']') {
      first = false;
      char pc = at(p);
      if (p >= p_.size()) return kAbortAll;
      if (pc == '\\') {
        if (++p >= p_.size()) return kAbortAll;
        pc = p_[p];
        if (c == static_cast<unsigned char>(pc)) matched = true;
        prev = static_cast<unsigned char>(pc);
      } else if (pc == '-' && prev >= 0 && p + 1 < p_.size() && p_[p + 1] != ']') {
        char hi = p_[++p];
        if (hi == '\\') {
          if (++p >= p_.size()) return kAbortAll;
          hi = p_[p];
        }
        if (c >= prev && c <= static_cast<unsigned char>(hi)) matched = true;
        prev = -1;
      } else if (pc == '[' && at(p + 1) == ':') {
        const size_t name_start = p + 2;
        size_t q = name_start;
        while (q < p_.size() && p_[q] != ']') ++q;
        if (q >= p_.size()) return kAbortAll;
        if (q - name_start < 1 || p_[q - 1] != ':') {
          // Not "[:name:]": the "[" is a plain member.
          if (c == '[') matched = true;
          prev = '[';
        } else {
          bool known;
          if (in_class(p_.substr(name_start, q - 1 - name_start), c, &known)) matched = true;
          if (!known) return kAbortAll;
          p = q;
          prev = -1;
        }
      } else {
        if (c == static_cast<unsigned char>(pc)) matched = true;
        prev = static_cast<unsigned char>(pc);
      }
      ++p;
    }
    *pp = p;
    if (matched == negated || (path_mode_ && c == '/')) return kNoMatch;
    return kMatch;
  }

  std::string_view p_, t_;
  bool path_mode_;
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags) {
  return Matcher(pattern, text, flags == WildFlags::PathName).match(0, 0) == kMatch;
}

}  // namespace tarn
