/*
 * Turns a Value tree into JSON text by appending to one string from front to back. Write and
 * WriteCompact differ only in the Layout they pass down; WriteValue picks the form for each type
 * and calls itself for array items and object members, so nesting uses native stack. Strings and
 * keys both go through WriteString, which AppendString offers on its own.
 */
#include "base/encoding/json.h"

#include <cmath>

#include "base/text/utf8.h"

namespace et::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII is handled byte by byte, anything else one decoded character at a time, since escaping it
// depends on the whole code point.
void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text can sit inside HTML or a script unchanged.
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t c = DecodeUtf8(s.substr(i), &width);
    // Width 1 marks a byte that does not decode. Each such byte is replaced by one escape, while a
    // genuine U+FFFD, three bytes wide, is copied as it is.
    if (c == kInvalidRune && width == 1) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      // Line terminators in JavaScript, though not in JSON.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

// Layout: `indent` per nesting level with one member per line, or none at all when compact.
struct Layout {
  bool Compact;
  std::string_view Indent;
};

void NewLine(std::string& out, const Layout& layout, int depth) {
  if (layout.Compact) return;
  out += '\n';
  for (int k = 0; k < depth; ++k) out += layout.Indent;
}

// `depth` is the level of the line the value starts on; its items go one level deeper.
void WriteValue(std::string& out, const Value& value, const Layout& indent, int depth) {
  struct Visitor {
    std::string& Out;
    const Layout& Indent;
    int Depth;
    void operator()(std::nullptr_t) const { Out += "null"; }
    void operator()(bool b) const { Out += b ? "true" : "false"; }
    void operator()(int64_t i) const { Out += fmt::format("{}", i); }
    // The shortest text that reads back as the same number; JSON has no NaN or infinity.
    void operator()(double d) const { Out += std::isfinite(d) ? fmt::format("{}", d) : "null"; }
    void operator()(const std::string& s) const { WriteString(Out, s); }
    void operator()(const Value::Array& a) const {
      // Without this case an indented empty array would be spread over two lines.
      if (a.empty()) {
        Out += "[]";
        return;
      }
      Out += '[';
      for (size_t k = 0; k < a.size(); ++k) {
        if (k) Out += ',';
        NewLine(Out, Indent, Depth + 1);
        WriteValue(Out, a[k], Indent, Depth + 1);
      }
      // Back at the array's own depth, so the closing bracket lines up with the line that opened
      // it. With a two-space indent, items at depth 1 get two spaces and the outer bracket none.
      NewLine(Out, Indent, Depth);
      Out += ']';
    }
    void operator()(const Value::Object& o) const {
      if (o.empty()) {
        Out += "{}";
        return;
      }
      Out += '{';
      // Members come out in the order the object stores them, with no sorting or check for
      // repeated keys.
      for (size_t k = 0; k < o.size(); ++k) {
        if (k) Out += ',';
        NewLine(Out, Indent, Depth + 1);
        WriteString(Out, o[k].first);
        Out += Indent.Compact ? ":" : ": ";
        WriteValue(Out, o[k].second, Indent, Depth + 1);
      }
      NewLine(Out, Indent, Depth);
      Out += '}';
    }
  };
  std::visit(Visitor{out, indent, depth}, value.V);
}

}  // namespace

std::string Write(const Value& value, std::string_view indent) {
  std::string out;
  WriteValue(out, value, Layout{false, indent}, 0);
  return out;
}

std::string WriteCompact(const Value& value) {
  std::string out;
  // Indent can stay empty because NewLine returns before using it when Compact is set.
  WriteValue(out, value, Layout{true, {}}, 0);
  return out;
}

void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }

}  // namespace et::json
