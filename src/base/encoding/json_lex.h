// The lexical pieces shared by the JSON syntax check and the streaming reader (json_stream.h):
// pure functions over the text. Internal to src/base.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/core/error.h"

namespace et::json::lex {

// The tree reader's words for the same faults, so that a log reads the same either way.
inline Error Syntax(std::string_view what) { return Errorf("json : {}", what); }
inline constexpr std::string_view kBadString = "chaîne invalide";
inline constexpr std::string_view kBadNumber = "nombre invalide ou hors des bornes";
inline constexpr std::string_view kBadStructure = "structure invalide ou octets après la valeur";
inline constexpr int kMaxDepth = 1024;

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i]; -1 when they are not.
inline int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// The extent of a number at s[i] (JSON grammar), and what it holds.
struct Number {
  size_t End = 0;
  bool Integral = true;
  bool Ok = false;
};

inline Number ScanNumber(std::string_view s, size_t i) {
  Number n;
  size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (k >= s.size() || !IsDigit(s[k])) return n;
  if (s[k] == '0') {
    ++k;
  } else {
    while (k < s.size() && IsDigit(s[k])) ++k;
  }
  if (k < s.size() && s[k] == '.') {
    n.Integral = false;
    ++k;
    if (k >= s.size() || !IsDigit(s[k])) return n;
    while (k < s.size() && IsDigit(s[k])) ++k;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    n.Integral = false;
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k >= s.size() || !IsDigit(s[k])) return n;
    while (k < s.size() && IsDigit(s[k])) ++k;
  }
  n.End = k;
  n.Ok = true;
  return n;
}

enum class IntFit { Int64, Uint64, None };

inline IntFit FitInteger(std::string_view digits, int64_t* i, uint64_t* u) {
  if (std::from_chars(digits.data(), digits.data() + digits.size(), *i).ec == std::errc()) return IntFit::Int64;
  if (digits[0] != '-' && std::from_chars(digits.data(), digits.data() + digits.size(), *u).ec == std::errc())
    return IntFit::Uint64;
  return IntFit::None;
}

// Too large for a double is an error; too small reads as zero.
inline bool FiniteDouble(std::string_view text) {
  double d;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc()) return std::isfinite(d);
  if (r.ec != std::errc::result_out_of_range) return false;
  size_t e = text.find_first_of("eE");
  return e != std::string_view::npos && text.substr(e + 1).starts_with('-');
}

}  // namespace et::json::lex
