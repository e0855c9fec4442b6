/*
 * Decodes one JSON text in a single pass, moving the cursor i_ forward and never back. peek()
 * stops at the start of the next value, the read functions consume that value, and object() and
 * list() consume the punctuation between values while calling back for each one. StreamFields sits
 * on top and sends each member of an object to the decoder bound to its key. The cursor is mostly
 * used without bounds checks, so CheckSyntax must have accepted the text first and callbacks must
 * consume exactly one value.
 */
#include "base/encoding/json_stream.h"

#include "base/encoding/json.h"
#include "base/encoding/json_lex.h"
#include "base/text/utf8.h"

namespace et::json {
namespace {

using namespace lex;

std::string_view KindName(Stream::Kind k) {
  switch (k) {
    case Stream::Kind::Array: return "tableau";
    case Stream::Kind::Object: return "objet";
    case Stream::Kind::Integer:
    case Stream::Kind::Unsigned:
    case Stream::Kind::Double: return "nombre";
    case Stream::Kind::String: return "chaîne";
    case Stream::Kind::Bool: return "booléen";
    case Stream::Kind::Null: return "null";
  }
  return "inconnu";
}

}  // namespace

void Stream::space() {
  while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
}

// Moves past white space but not into the value, so a caller may peek repeatedly and then use i_
// as the value's first character. A value must still be ahead.
Stream::Kind Stream::peek() {
  space();
  switch (s_[i_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: break;
  }
  Number n = ScanNumber(s_, i_);
  if (!n.Integral) return Kind::Double;
  int64_t i;
  uint64_t u;
  // CheckSyntax has refused integers that fit neither type, so whatever is not Int64 is Unsigned:
  // 9223372036854775807 is Integer, 9223372036854775808 is Unsigned.
  return FitInteger(s_.substr(i_, n.End - i_), &i, &u) == IntFit::Int64 ? Kind::Integer : Kind::Unsigned;
}

void Stream::skip() {
  // Well-formed text: only strings need care, everything else is counted by brackets.
  int depth = 0;
  // The test comes last so that a scalar, which leaves depth at 0, ends the loop after one turn.
  // For {"a":[1]} depth goes 1, 2, 1, 0 and the loop stops just behind the last brace.
  do {
    space();
    char c = s_[i_];
    // Reading the string as a whole keeps brackets inside it from being counted.
    if (c == '"') {
      std::string scratch;
      (void)string(&scratch);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i_;
    } else if (c == ',' || c == ':') {
      ++i_;
    } else {
      while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    }
  } while (depth > 0);
}

std::string_view Stream::string(std::string* scratch) {
  size_t start = ++i_;
  // If a quote comes before any backslash, the text needs no decoding and a view into the document
  // is enough.
  size_t end = s_.find_first_of("\"\\", start);
  if (s_[end] == '"') {
    i_ = end + 1;
    return s_.substr(start, end - start);
  }
  // From here the result lives in `scratch`, whose old content is replaced; the returned view
  // holds only until `scratch` changes.
  scratch->assign(s_.substr(start, end - start));
  i_ = end;
  while (s_[i_] != '"') {
    if (s_[i_] != '\\') {
      *scratch += s_[i_++];
      continue;
    }
    char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'b': *scratch += '\b'; break;
      case 'f': *scratch += '\f'; break;
      case 'n': *scratch += '\n'; break;
      case 'r': *scratch += '\r'; break;
      case 't': *scratch += '\t'; break;
      case 'u': {
        char32_t c = static_cast<char32_t>(Hex4(s_, i_));
        i_ += 4;
        if (c >= 0xD800 && c <= 0xDBFF) {  // CheckSyntax saw its low half
          c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(Hex4(s_, i_ + 2)) - 0xDC00);
          i_ += 6;
        }
        AppendUtf8(*scratch, c);
        break;
      }
      default: *scratch += e;  // '"', '\\' or '/'
    }
  }
  ++i_;
  return *scratch;
}

Error Stream::typeError(std::string_view want) {
  // The kind has to be named before skip() moves the cursor off the value.
  Error e = TypeMismatch(want, KindName(peek()));
  skip();
  return e;
}

Status Stream::read(std::string_view* out, std::string* scratch) {
  Kind k = peek();
  if (k == Kind::Null) return skip(), Status{};
  if (k != Kind::String) return Fail(typeError("string"));
  *out = string(scratch);
  return {};
}

Status Stream::read(std::string* out) {
  std::string scratch;
  std::string_view v;
  // Noted beforehand because the inner read consumes a null and reports success with an empty
  // view, which would otherwise clear the target.
  bool given = peek() != Kind::Null;
  if (auto st = read(&v, &scratch); !st) return st;
  if (given) out->assign(v);
  return {};
}

Status Stream::read(int64_t* out) {
  Kind k = peek();
  if (k == Kind::Null) return skip(), Status{};
  if (k != Kind::Integer && k != Kind::Unsigned && k != Kind::Double) return Fail(typeError("integer"));
  Number n = ScanNumber(s_, i_);
  std::string_view text = s_.substr(i_, n.End - i_);
  // The cursor passes the number before the range checks, so these errors too leave it behind the
  // value.
  i_ = n.End;
  if (k == Kind::Unsigned) return Fail(OutOfRange(text, 64));
  if (k == Kind::Double) return Fail(Error::New(std::string(kFractionError)));
  std::from_chars(text.data(), text.data() + text.size(), *out);
  return {};
}

Status Stream::read(Instant* out) {
  std::string text;
  bool given = peek() != Kind::Null;
  if (auto st = read(&text); !st) return st;
  if (!given) return {};
  auto t = Instant::Parse(text);
  if (!t) return Fail(Wrapf(t.error(), "json : {}", t.error().message()));
  *out = *t;
  return {};
}

Status Stream::read(std::vector<std::string>* out) {
  // Items gather in a local list, so an error halfway leaves *out untouched. A null item stays in
  // the list as an empty string.
  std::vector<std::string> items;
  bool given = peek() != Kind::Null;
  auto st = list([&]() -> Status {
    items.emplace_back();
    return read(&items.back());
  });
  if (!st) return st;
  if (given) *out = std::move(items);
  return {};
}

// Enters a container of kind `want`: false (with `st` set) when there is nothing to walk.
bool Stream::enter(Kind want, std::string_view wantName, Status& st) {
  Kind k = peek();
  if (k == Kind::Null) {
    skip();
    return false;
  }
  if (k != want) {
    st = Fail(typeError(wantName));
    return false;
  }
  ++i_;
  space();
  // An empty container is consumed whole here, which lets object() and list() assume at least one
  // entry. Of the three ways to return false, only the wrong kind sets `st`.
  if (s_[i_] == '}' || s_[i_] == ']') {
    ++i_;
    return false;
  }
  return true;
}

Status Stream::object(const std::function<Status(std::string_view key)>& member) {
  Status st;
  if (!enter(Kind::Object, "object", st)) return st;
  for (;;) {
    space();
    std::string_view key = string(&key_);
    std::string owned(key);  // the member may read strings into the same scratch
    space();
    ++i_;  // ':'
    if (auto m = member(owned); !m) return m;
    space();
    // Either a comma or the closing brace stands here, and both are consumed; only the brace ends
    // the walk.
    if (s_[i_++] == '}') return {};
  }
}

Status Stream::list(const std::function<Status()>& item) {
  Status st;
  if (!enter(Kind::Array, "array", st)) return st;
  for (;;) {
    if (auto m = item(); !m) return m;
    space();
    if (s_[i_++] == ']') return {};
  }
}

StreamFields& StreamFields::Field(std::string key, Decoder decode) {
  // Both vectors grow together, so one index means the same field in each. The folded copy is made
  // first because the next line moves `key` away.
  folded_.push_back(ToLowerUnicode(key));
  fields_.emplace_back(std::move(key), std::move(decode));
  return *this;
}

Status StreamFields::Read(Stream& s) const {
  return s.object([&](std::string_view key) -> Status {
    const Decoder* decode = nullptr;
    for (const auto& [k, d] : fields_) {
      if (k == key) {
        decode = &d;
        break;
      }
    }
    // Folding waits until every exact comparison has failed, so with "id" and "ID" both bound each
    // gets its own member. Among keys that fold alike, the first one added wins.
    if (!decode) {
      std::string folded = ToLowerUnicode(key);
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (folded_[i] == folded) {
          decode = &fields_[i].second;
          break;
        }
      }
    }
    if (!decode || s.peek() == Stream::Kind::Null) {
      s.skip();
      return {};
    }
    if (auto st = (*decode)(s); !st) return Fail(InField(key, st.error()));
    return {};
  });
}

}  // namespace et::json
