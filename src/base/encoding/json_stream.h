// Reading a large JSON document in one pass without building a tree: the manifest (up to
// 256 MiB) and "state.json", whose parsed trees cost several times their text. The same
// document rules and common reading rules as json.h, with the same error texts: a document that
// is not well-formed is refused as a whole (with the syntax error) before any value is decoded.
// A Stream reads one text on one thread; the text must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/error.h"
#include "base/core/instant.h"

namespace et::json {

// Whether `text` is one well-formed JSON document: UTF-8, strings without raw control
// characters and with sound escapes, numbers that fit a 64-bit integer or a finite double, at
// most 1024 levels of nesting, nothing but white space after the value. `passed`, when given, is
// called every MiB or so with how far the check has come, on the calling thread, so that a
// caller reading the text from a mapping can let go of what lies behind.
Status CheckSyntax(std::string_view text, const std::function<void(size_t offset)>& passed = {});

class Stream {
 public:
  enum class Kind : uint8_t { Object, Array, String, Integer, Unsigned, Double, Bool, Null };

  // `text` must have passed CheckSyntax.
  explicit Stream(std::string_view text) : s_(text) {}

  // The kind of the next value.
  Kind peek();
  void skip();  // passes over the next value
  // How far into the text reading has come: everything before it has been read.
  size_t offset() const { return i_; }

  // Decoders of the next value; null leaves the target as it is, a wrong type is an error and
  // the value is passed over. `scratch` holds a string's text when it has escapes, else the
  // view points into the document.
  Status read(std::string* out);
  Status read(std::string_view* out, std::string* scratch);
  Status read(int64_t* out);
  Status read(Instant* out);
  Status read(std::vector<std::string>* out);
  // An object's members in order (`member` must read or skip the value), or a list's items
  // (`item` must read or skip each); both are type errors for anything but null.
  Status object(const std::function<Status(std::string_view key)>& member);
  Status list(const std::function<Status()>& item);

 private:
  void space();
  std::string_view string(std::string* scratch);  // at the opening quote
  Error typeError(std::string_view want);
  bool enter(Kind want, std::string_view wantName, Status& st);

  std::string_view s_;
  size_t i_ = 0;
  std::string key_;
};

// Binds an object's keys to decoders, with the common rules: exact key first, then ignoring
// letter case; unknown keys and null values pass; a repeated key's last value wins (each
// value is decoded in document order). Errors name the member: "json : champ "k" : ...".
class StreamFields {
 public:
  using Decoder = std::function<Status(Stream&)>;
  StreamFields& Field(std::string key, Decoder decode);
  template <class T>
  StreamFields& Bind(std::string key, T* target) {
    return Field(std::move(key), [target](Stream& s) { return s.read(target); });
  }
  Status Read(Stream& s) const;

 private:
  std::vector<std::pair<std::string, Decoder>> fields_;
  std::vector<std::string> folded_;
};

}  // namespace et::json
