/*
 * Turns a signed channel descriptor into a Channel and back, and builds the store keys for
 * channels and launchers. Reading goes in a fixed order: OpenChannel parses the outer envelope,
 * checks the Ed25519 signature over the payload bytes, decodes those bytes, then checks the hashes
 * and the executable path. Writing is the reverse: EncodeChannel makes the payload, which is
 * signed elsewhere, and EncodeEnvelope wraps both. The signature covers exact bytes, so the
 * payload must reach the envelope just as it was signed.
 */
#include "release/channel.h"

#include <memory>

#include "base/encoding/base64.h"
#include "base/encoding/json.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "release/manifest.h"
#include "release/sign.h"

namespace et {

const Error ErrBadSignature = Error::New("signature du canal invalide", ErrorKind::Corrupt);

namespace {

// Parse failures of the envelope and of the descriptor inside it share this prefix; signature,
// hash and path failures come back without it.
Error Unreadable(const Error& cause) { return Wrapf(cause, "canal illisible : {}", cause.message()); }

// The readers hold pointers into the local `c`, so it must stay in place until the last Read has
// returned.
Result<Channel> DecodeDescriptor(std::span<const uint8_t> payload) {
  auto doc = json::Document::Parse(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!doc) return Fail(doc.error());
  Channel c;
  json::ObjectReader launcher;
  launcher.Bind("version", &c.Launcher.Version)
      .Bind("sha256", &c.Launcher.Blob.SHA256)
      .Bind("size", &c.Launcher.Blob.Size);
  json::ObjectReader manifest;
  manifest.Bind("sha256", &c.Manifest.SHA256).Bind("size", &c.Manifest.Size);
  json::ObjectReader reader;
  reader.Bind("channel", &c.Channel)
      .Bind("version", &c.Version)
      .Bind("build", &c.Build)
      .Bind("published", &c.Published)
      .Field("manifest", [&](json::Element e) { return manifest.Read(e); })
      .Field("launcher",
             [&](json::Element e) -> Status {
               // Cleared first and set only after a full read, so a null launcher counts as none.
               // The assignment reuses the same object, which keeps the addresses bound above
               // valid.
               c.HasLauncher = false;
               c.Launcher = {};
               if (e.is_null()) return {};
               if (auto s = launcher.Read(e); !s) return s;
               c.HasLauncher = true;
               return {};
             })
      .Bind("accountUrl", &c.AccountURL)
      .Bind("executable", &c.Executable)
      .Bind("arguments", &c.Arguments)
      .Bind("notes", &c.Notes);
  if (auto s = reader.Read(doc->root()); !s) return Fail(s.error());
  return c;
}

}  // namespace

Result<Channel> OpenChannel(std::span<const uint8_t> data, std::span<const uint8_t> publicKey) {
  Envelope env;
  {
    auto doc = json::Document::Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!doc) return Fail(Unreadable(doc.error()));
    json::ObjectReader reader;
    reader.Bind("payload", &env.Payload).Bind("signature", &env.Signature);
    if (auto s = reader.Read(doc->root()); !s) return Fail(Unreadable(s.error()));
  }

  // Ed25519 keys are 32 bytes and signatures 64; an unset key therefore fails like a bad
  // signature.
  if (publicKey.size() != 32) return Fail(ErrBadSignature);
  if (env.Signature.size() != 64 || !VerifyEd25519(publicKey, env.Payload, env.Signature))
    return Fail(ErrBadSignature);

  // Only a signed payload is ever parsed.
  auto c = DecodeDescriptor(env.Payload);
  if (!c) return Fail(Unreadable(c.error()));

  // A valid signature does not prove the fields well formed. The launcher's hash is checked only
  // when there is a launcher, since it is otherwise left empty.
  if (!ValidHash(c->Manifest.SHA256) || (c->HasLauncher && !ValidHash(c->Launcher.Blob.SHA256)))
    return Fail(Error::New("canal : empreinte invalide"));
  if (auto s = ValidPath(c->Executable); !s) return Fail(s.error());
  return c;
}

Result<Bytes> ParsePublicKey(std::string_view text) {
  // Trim Unicode white space at both ends.
  size_t begin = text.size(), end = 0;
  // `begin` stays at text.size() until a visible rune is met, and `end` moves past each one: " AB
  // " gives 1 and 3, hence "AB". Text of white space alone leaves begin above end and gives an
  // empty view, refused below by the length check.
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    char32_t r = DecodeUtf8(text.substr(i), &w);
    if (!IsWhiteSpaceRune(r)) {
      if (begin == text.size()) begin = i;
      end = i + w;
    }
    i += w;
  }
  std::string_view trimmed = begin < end ? text.substr(begin, end - begin) : std::string_view();
  auto key = DecodeBase64(trimmed);
  if (!key || key->size() != 32)
    return Fail(Error::New("clé publique invalide (Ed25519 en base64 attendue)"));
  return *std::move(key);
}

// "beta" gives "channels/beta.json"; the name goes in unescaped.
std::string ChannelKey(std::string_view name) { return "channels/" + std::string(name) + ".json"; }

std::string LauncherKey(std::string_view hash) { return "launcher/" + std::string(hash) + ".exe"; }

std::string EncodeChannel(const Channel& c) {
  using json::Value;
  Value::Object o;
  o.emplace_back("channel", c.Channel);
  o.emplace_back("version", c.Version);
  // Empty optional fields are left out, while version, manifest and executable are written even
  // when empty.
  if (!c.Build.empty()) o.emplace_back("build", c.Build);
  o.emplace_back("published", c.Published.Format());
  o.emplace_back("manifest", Value::Object{{"sha256", c.Manifest.SHA256}, {"size", c.Manifest.Size}});
  if (c.HasLauncher) {
    o.emplace_back("launcher", Value::Object{{"version", c.Launcher.Version},
                                             {"sha256", c.Launcher.Blob.SHA256},
                                             {"size", c.Launcher.Blob.Size}});
  }
  if (!c.AccountURL.empty()) o.emplace_back("accountUrl", c.AccountURL);
  o.emplace_back("executable", c.Executable);
  if (!c.Arguments.empty()) {
    Value::Array args;
    for (const std::string& a : c.Arguments) args.emplace_back(a);
    o.emplace_back("arguments", std::move(args));
  }
  if (!c.Notes.empty()) o.emplace_back("notes", c.Notes);
  return json::WriteCompact(Value(std::move(o)));
}

// Base64 carries the payload through JSON byte for byte, as the signature check needs.
std::string EncodeEnvelope(std::span<const uint8_t> payload, std::span<const uint8_t> signature) {
  return json::WriteCompact(json::Value(json::Value::Object{{"payload", EncodeBase64(payload)},
                                                     {"signature", EncodeBase64(signature)}}));
}

}  // namespace et
