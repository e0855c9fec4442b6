/*
 * Parses JSON text into a simdjson tree and copies values from it into C++ fields. Document::Parse
 * yields the root element; ObjectReader::Read walks an object's members and passes each to the
 * decoder registered for its key, often one of the Read overloads, which may in turn read a nested
 * object. Failures travel back up as Status values, and each object level adds its member key, so
 * the final message spells out the path to the bad value. Messages are in French, and null is
 * accepted everywhere as "no change".
 */
#include <limits>

#include "base/encoding/base64.h"
#include "base/encoding/json.h"
#include "base/text/utf8.h"

namespace et::json {
namespace {

using simdjson::dom::element_type;

// The three number types share one word, so a type error does not tell an integer from a fraction.
std::string_view TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "tableau";
    case element_type::OBJECT: return "objet";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "nombre";
    case element_type::STRING: return "chaîne";
    case element_type::BOOL: return "booléen";
    case element_type::NULL_VALUE: return "null";
  }
  return "inconnu";
}

// The decoders name what they want in English; the messages are French.
std::string_view WantName(std::string_view want) {
  // A word outside this list is returned unchanged and would appear in English in the message.
  if (want == "array") return "tableau";
  if (want == "object") return "objet";
  if (want == "string") return "chaîne";
  if (want == "integer") return "entier";
  if (want == "bool") return "booléen";
  return want;
}

// Folds the parser's codes into a few messages, several codes to one text where the distinction
// would not help the reader. Codes without a case fall back to simdjson's own description.
Error ParseError(simdjson::error_code code) {
  using simdjson::error_code;
  std::string_view what;
  switch (code) {
    case error_code::EMPTY: what = "document vide"; break;
    case error_code::UTF8_ERROR: what = "UTF-8 invalide"; break;
    case error_code::NUMBER_ERROR: what = "nombre invalide ou hors des bornes"; break;
    case error_code::STRING_ERROR:
    case error_code::UNCLOSED_STRING:
    case error_code::UNESCAPED_CHARS: what = "chaîne invalide"; break;
    case error_code::T_ATOM_ERROR:
    case error_code::F_ATOM_ERROR:
    case error_code::N_ATOM_ERROR: what = "littéral invalide"; break;
    case error_code::DEPTH_ERROR: what = "imbrication trop profonde"; break;
    case error_code::CAPACITY: what = "document trop grand"; break;
    case error_code::MEMALLOC: what = "mémoire insuffisante"; break;
    case error_code::TAPE_ERROR: what = "structure invalide ou octets après la valeur"; break;
    default: return Errorf("json : document invalide ({})", simdjson::error_message(code));
  }
  return Errorf("json : {}", what);
}

// Common path of both integer overloads. `lo` and `hi` decide what fits, while `bits` only feeds
// the error text. `out` is written on success alone, and not for null.
Status ReadInt64(Element e, int64_t* out, int64_t lo, int64_t hi, int bits) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return {};
    case element_type::INT64: {
      int64_t v = e.get_int64().value_unsafe();
      if (v < lo || v > hi) return Fail(OutOfRange(std::to_string(v), bits));
      *out = v;
      return {};
    }
    case element_type::UINT64:
      // The parser gives UINT64 only above the int64 maximum.
      return Fail(OutOfRange(std::to_string(e.get_uint64().value_unsafe()), bits));
    case element_type::DOUBLE:
      return Fail(Error::New(std::string(kFractionError)));
    default: return Fail(TypeError("integer", e));
  }
}

}  // namespace

Error TypeError(std::string_view want, Element got) { return TypeMismatch(want, TypeName(got.type())); }

Error TypeMismatch(std::string_view want, std::string_view got) {
  return Errorf("json : valeur de type {} attendue, type {} reçu", WantName(want), got);
}

Error InField(std::string_view key, const Error& cause) {
  std::string_view rest = cause.message();
  // Drops the 7-byte prefix of the inner message before adding a new one, so that "json : "
  // appears once at the front however deep the nesting.
  if (rest.starts_with("json : ")) rest.remove_prefix(7);
  return Error::Wrap(fmt::format("json : champ {} : {}", Quote(key), rest), cause);
}

Error OutOfRange(std::string_view number, int bits) {
  return Errorf("json : nombre {} hors des bornes d'un entier de {} bits", number, bits);
}

Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  // The parser lives on the heap because elements point into its storage: moving the Document
  // moves only the pointer, and root_ stays valid.
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  // An empty view may carry a null pointer, which the parser would hand to memcpy.
  if (text.data() == nullptr) text = "";
  // Newer parsers skip a leading byte-order mark; the document is refused on every system, as
  // CheckSyntax refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(ParseError(simdjson::error_code::TAPE_ERROR));
  // realloc_if_needed: the text has no padding of its own, the parser copies it.
  if (auto err = doc.parser_->parse(text.data(), text.size(), true).get(doc.root_)) return Fail(ParseError(err));
  return doc;
}

Status Read(Element e, std::string* out) {
  if (e.is_null()) return {};
  std::string_view s;
  // get() returns an error code, and any nonzero code means the element was not a string.
  if (e.get_string().get(s)) return Fail(TypeError("string", e));
  out->assign(s);
  return {};
}

// With the full int64 range the bounds test in ReadInt64 cannot fail; values too large arrive as
// UINT64 and are refused there.
Status Read(Element e, int64_t* out) {
  return ReadInt64(e, out, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 64);
}

Status Read(Element e, int* out) {
  // Seeded with the current value, because ReadInt64 leaves `v` alone on null and the assignment
  // below then writes the same number back.
  int64_t v = *out;
  if (auto s = ReadInt64(e, &v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 32); !s) return s;
  *out = static_cast<int>(v);
  return {};
}

Status Read(Element e, bool* out) {
  if (e.is_null()) return {};
  bool b;
  if (e.get_bool().get(b)) return Fail(TypeError("bool", e));
  *out = b;
  return {};
}

Status Read(Element e, std::vector<uint8_t>* out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return Fail(TypeError("string", e));
  // Decoded into a temporary, so `out` keeps its old content when the text is invalid.
  auto bytes = DecodeBase64(s);
  if (!bytes) return Fail(Wrapf(bytes.error(), "json : {}", bytes.error().message()));
  *out = std::move(*bytes);
  return {};
}

Status Read(Element e, Instant* out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return Fail(TypeError("string", e));
  auto t = Instant::Parse(s);
  if (!t) return Fail(Wrapf(t.error(), "json : {}", t.error().message()));
  *out = *t;
  return {};
}

Status Read(Element e, std::vector<std::string>* out) {
  // The list is replaced as a whole and only if each item decodes; a null item becomes an empty
  // string.
  return ReadList<std::string>(e, out, [](Element v, std::string* s) { return Read(v, s); });
}

ObjectReader& ObjectReader::Field(std::string key, Decoder decode) {
  // fields_ and folded_ are parallel and must grow together, since Read uses an index from one in
  // the other. The folded copy is taken before `key` is moved from.
  folded_.push_back(ToLowerUnicode(key));
  fields_.emplace_back(std::move(key), std::move(decode));
  return *this;
}

// Fields decoded before a failing member keep their new values, so a caller should discard the
// target on error.
Status ObjectReader::Read(Element e) const {
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return Fail(TypeError("object", e));
  // Every member in document order, so that a repeated key's last value is the one kept.
  for (auto member : obj) {
    const Decoder* decode = nullptr;
    for (const auto& [key, d] : fields_) {
      if (key == member.key) {
        decode = &d;
        break;
      }
    }
    // Folding runs only when no exact key matched. With "Name" bound, a member "NAME" folds to
    // "name" and finds it; with both "a" and "A" bound, each spelling reaches its own field. Among
    // keys that fold alike, the first registered wins.
    if (!decode) {
      std::string folded = ToLowerUnicode(member.key);
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (folded_[i] == folded) {
          decode = &fields_[i].second;
          break;
        }
      }
    }
    // Null is skipped before the decoder runs, so custom decoders are not called with it from
    // here. In {"a":1,"a":null} the field therefore keeps 1.
    if (!decode || member.value.is_null()) continue;
    if (auto s = (*decode)(member.value); !s) return Fail(InField(member.key, s.error()));
  }
  return {};
}

}  // namespace et::json
