// Shell-style matching with git's rules for ignore patterns:
//   ?        one character (not "/" in path mode)
//   *        any run of characters (not "/" in path mode)
//   **       in path mode, when it stands for a whole component ("**/x",
//            "x/**", "a/**/b"): any run of components, including none;
//            elsewhere the same as "*"
//   [...]    a set: ranges a-z, negation with ! or ^, classes such as
//            [:alpha:], "]" first stands for itself; never "/" in path mode
//   \c       the character c itself
// Matching is byte-wise and case-sensitive. It never recurses, and its time
// is at most the pattern length times the text length, whatever the pattern
// (a line of a cloned repository's ignore file is untrusted input).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn {

enum class WildFlags { None = 0, PathName = 1 };

// A pattern compiled once, to be matched against many texts.
class WildPattern {
 public:
  WildPattern(std::string_view pattern, WildFlags flags);

  bool matches(std::string_view text) const;

 private:
  enum class Op : uint8_t;
  struct Step {
    Op op;
    char byte;     // Byte
    uint32_t set;  // Set: index into sets_
  };

  void add(Op op, char byte = 0, uint32_t set = 0);
  bool steps_accept(const Step& s, unsigned char c) const;
  bool matches_small(std::string_view text) const;
  bool matches_large(std::string_view text) const;

  std::vector<Step> steps_;
  std::vector<std::bitset<256>> sets_;
  bool path_mode_;
  // For patterns of fewer than 64 steps, whose positions fit one word:
  // The steps that read a byte and move on, by byte: bytes that no step
  // tells apart share one class.
  std::array<uint8_t, 256> byte_class_{};
  std::vector<uint64_t> class_accepts_;
  uint64_t star_ = 0;              // stars that stop at "/"
  uint64_t cross_star_ = 0;        // stars that take "/" too
  uint64_t next_free_ = 0;         // steps that may go on to the next without reading
  uint64_t skip_ = 0;              // steps that may jump past the two after them
  int chain_ = 0;                  // the longest run of moves that read nothing
};

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags);

}  // namespace tarn
