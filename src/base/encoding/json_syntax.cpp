// CheckSyntax: the whole document's verdict before anything is decoded from it.
#include <functional>
#include <vector>

#include "base/encoding/json_lex.h"
#include "base/encoding/json_stream.h"
#include "base/text/utf8.h"

namespace et::json {
namespace {

using namespace lex;

// Checks a whole document with an explicit stack of open containers: no recursion, so depth
// costs no native stack.
class Checker {
 public:
  // passed_ is kept as a reference, so the function must outlive the Checker.
  Checker(std::string_view s, const std::function<void(size_t)>& passed) : s_(s), passed_(passed) {}

  // The outer loop expects a value, the inner one deals with what may follow it. In {"a":[1]} the
  // brace and bracket are pushed, 1 is read as a scalar, then the inner loop pops both and finds
  // the text finished.
  Status run() {
    space();
    if (i_ == s_.size()) return Fail(Syntax("document vide"));
    std::vector<char> open;  // '{' or '['
    for (;;) {
      // Tested only where a value is expected, so a long string or number delays the report. With
      // nextReport_ at 0, the first call comes before the first value.
      if (passed_ && i_ >= nextReport_) {
        passed_(i_);
        nextReport_ = i_ + kReportStep;
      }
      // A value is expected here.
      space();
      if (i_ >= s_.size()) return Fail(Syntax(kBadStructure));
      char c = s_[i_];
      if (c == '{' || c == '[') {
        // Checked before the push: kMaxDepth open containers are accepted and one more is refused.
        if (open.size() >= kMaxDepth) return Fail(Syntax("imbrication trop profonde"));
        open.push_back(c);
        ++i_;
        space();
        // An empty container counts as a finished value and goes on to the inner loop. Only the
        // place right after the opening is tested, so in [1,] the bracket reaches scalar() and is
        // refused.
        if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else if (c == '{') {
          if (auto st = key(); !st) return st;
          continue;
        } else {
          continue;
        }
      } else if (auto st = scalar(); !st) {
        return st;
      }
      // After a value: a comma, or the close of containers.
      for (;;) {
        space();
        // The outermost value is complete, so nothing but the white space just passed may remain.
        if (open.empty()) {
          if (i_ != s_.size()) return Fail(Syntax(kBadStructure));
          return {};
        }
        if (i_ >= s_.size()) return Fail(Syntax(kBadStructure));
        char close = open.back() == '{' ? '}' : ']';
        if (s_[i_] == close) {
          ++i_;
          open.pop_back();
          // A container that closes is itself a value of the one around it, so what follows is
          // judged again.
          continue;
        }
        if (s_[i_] != ',') return Fail(Syntax(kBadStructure));
        ++i_;
        // A comma in an object must lead to a key; {"a":1,} fails because key() finds a brace
        // instead of a quote.
        if (open.back() == '{') {
          space();
          if (auto st = key(); !st) return st;
        }
        break;
      }
    }
  }

 private:
  void space() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // A member's key and its colon.
  Status key() {
    if (i_ >= s_.size() || s_[i_] != '"') return Fail(Syntax(kBadStructure));
    if (auto st = string(); !st) return st;
    space();
    if (i_ >= s_.size() || s_[i_] != ':') return Fail(Syntax(kBadStructure));
    ++i_;
    return {};
  }

  Status scalar() {
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '-' || IsDigit(c)) {
      Number n = ScanNumber(s_, i_);
      if (!n.Ok) return Fail(Syntax(kBadNumber));
      std::string_view text = s_.substr(i_, n.End - i_);
      int64_t i;
      uint64_t u;
      if (n.Integral ? FitInteger(text, &i, &u) == IntFit::None : !FiniteDouble(text)) return Fail(Syntax(kBadNumber));
      i_ = n.End;
      return {};
    }
    // Only the beginning is compared. In truex the literal is taken, and run() then refuses the x
    // as neither a comma nor a close.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(i_).starts_with(lit)) {
        i_ += lit.size();
        return {};
      }
    }
    if (c == 't' || c == 'f' || c == 'n') return Fail(Syntax("littéral invalide"));
    return Fail(Syntax(kBadStructure));
  }

  Status string() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and fall
      // under the control character test below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Fail(Syntax(kBadString));
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) break;
        char e = s_[i_ + 1];
        if (e == 'u') {
          int32_t v = Hex4(s_, i_ + 2);
          if (v < 0) return Fail(Syntax(kBadString));
          i_ += 6;
          // A low surrogate is valid only behind a high one, and that case consumes it below; one
          // met here stands alone.
          if (v >= 0xDC00 && v <= 0xDFFF) return Fail(Syntax(kBadString));
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (!s_.substr(i_).starts_with("\\u")) return Fail(Syntax(kBadString));
            int32_t lo = Hex4(s_, i_ + 2);
            // The lower bound also catches the negative result Hex4 gives for bad digits.
            // Stream::string relies on this pairing and combines the halves without testing them.
            if (lo < 0xDC00 || lo > 0xDFFF) return Fail(Syntax(kBadString));
            i_ += 6;
          }
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return Fail(Syntax(kBadString));
        i_ += 2;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      size_t w = 0;
      char32_t r = DecodeUtf8(s_.substr(i_), &w);
      // The width matters: a U+FFFD really written in the text takes three bytes and is accepted.
      if (r == kInvalidRune && w == 1) return Fail(Syntax("UTF-8 invalide"));
      i_ += w;
    }
    return Fail(Syntax(kBadString));
  }

  static constexpr size_t kReportStep = 1 << 20;

  std::string_view s_;
  size_t i_ = 0;
  const std::function<void(size_t)>& passed_;
  size_t nextReport_ = 0;
};

}  // namespace

Status CheckSyntax(std::string_view text, const std::function<void(size_t)>& passed) {
  return Checker(text, passed).run();
}

}  // namespace et::json
