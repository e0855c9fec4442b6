// Reading JSON with the common rules of every document the launcher reads, and writing the
// indented form of "state.json".
//
// Reading rules: a document is one value with nothing but white space after it; an object's
// members are matched to fields by exact key first, then ignoring letter case; unknown keys are
// ignored; when a key repeats, the last value wins; null leaves a field as it is; byte strings
// are standard Base64; instants are RFC 3339 texts; integers are JSON numbers without fraction
// or exponent that fit their field; a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "base/core/error.h"
#include "base/core/instant.h"

namespace et::json {

using Element = simdjson::dom::element;

// A parsed document; its elements live as long as it does.
class Document {
 public:
  static Result<Document> Parse(std::string_view text);
  Element root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  Element root_;
};

using Decoder = std::function<Status(Element)>;

// Decoders for the field types the formats use. Each fails on a wrong type.
Status Read(Element e, std::string* out);
Status Read(Element e, int64_t* out);
Status Read(Element e, int* out);
Status Read(Element e, bool* out);
Status Read(Element e, std::vector<uint8_t>* out);  // Base64 text
Status Read(Element e, Instant* out);               // RFC 3339 text
Status Read(Element e, std::vector<std::string>* out);

// A list whose items are decoded by `item`; null items leave a default T. T is taken from
// `out`, so `item` may be a lambda.
template <class T>
Status ReadList(Element e, std::vector<T>* out, const std::function<Status(Element, std::type_identity_t<T>*)>& item);
// An object used as a map from key to T (keys exact, last repeated key wins).
template <class T>
Status ReadMap(Element e, std::map<std::string, T>* out,
               const std::function<Status(Element, std::type_identity_t<T>*)>& item);

// Binds an object's keys to decoders and applies the reading rules.
class ObjectReader {
 public:
  ObjectReader& Field(std::string key, Decoder decode);
  template <class T>
  ObjectReader& Bind(std::string key, T* target) {
    return Field(std::move(key), [target](Element e) { return ::et::json::Read(e, target); });
  }
  // Fails when `e` is neither an object nor null (null changes nothing).
  Status Read(Element e) const;

 private:
  std::vector<std::pair<std::string, Decoder>> fields_;
  std::vector<std::string> folded_;  // the keys of fields_ lower-cased, for the second match
};

// Error helpers shared by the templates below and the streaming reader (json_stream.h).
Error TypeError(std::string_view want, Element got);
// `want` in English ("string", "integer", ...), `got` already in the messages' words.
Error TypeMismatch(std::string_view want, std::string_view got);
// Puts the member's key into a decoder's error: "json : champ "a" : champ "b" : ...".
Error InField(std::string_view key, const Error& cause);
Error OutOfRange(std::string_view number, int bits);
inline constexpr std::string_view kFractionError = "json : entier attendu, nombre avec fraction ou exposant reçu";

template <class T>
Status ReadList(Element e, std::vector<T>* out, const std::function<Status(Element, std::type_identity_t<T>*)>& item) {
  if (e.is_null()) return {};
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return Fail(TypeError("array", e));
  std::vector<T> items;
  for (Element v : arr) {
    T t{};
    if (!v.is_null()) {
      if (auto s = item(v, &t); !s) return s;
    }
    items.push_back(std::move(t));
  }
  *out = std::move(items);
  return {};
}

template <class T>
Status ReadMap(Element e, std::map<std::string, T>* out,
               const std::function<Status(Element, std::type_identity_t<T>*)>& item) {
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return Fail(TypeError("object", e));
  for (auto field : obj) {
    T t{};
    if (!field.value.is_null()) {
      if (auto s = item(field.value, &t); !s) return s;
    }
    (*out)[std::string(field.key)] = std::move(t);
  }
  return {};
}

// ---- Writing ----

// A JSON value tree, written by Write in declaration order.
struct Value {
  using Object = std::vector<std::pair<std::string, Value>>;
  using Array = std::vector<Value>;
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> V = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : V(b) {}
  Value(int64_t i) : V(i) {}
  Value(double d) : V(d) {}
  Value(std::string s) : V(std::move(s)) {}
  Value(const char* s) : V(std::string(s)) {}
  Value(Array a) : V(std::move(a)) {}
  Value(Object o) : V(std::move(o)) {}
};

// Indented output: one member per line, `indent` per nesting level, ": " after keys, {} and []
// for empty containers, no line feed at the end. Strings escape <, > and & as \u003c, \u003e,
// \u0026 and U+2028/U+2029; invalid UTF-8 becomes U+FFFD.
std::string Write(const Value& value, std::string_view indent = " ");
// The same without any white space, on one line.
std::string WriteCompact(const Value& value);
// Appends `s` as a JSON string with the escapes above, for writers that stream large documents.
void AppendString(std::string& out, std::string_view s);

}  // namespace et::json
