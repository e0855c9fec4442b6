// Errors as values: a message, an optional wrapped cause, and identity for sentinels.
// An Error is cheap to copy (one shared pointer); an empty Error means "no error".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace et {

// What went wrong, in general terms that any layer shares: a caller switches on Error::code() or
// asks HasKind. An error's text never decides. What a layer above means by an error (the engine's
// "files in use by the game", "release older than the installed one") is a sentinel of that
// layer, recognised by identity (Is), with one of these kinds.
enum class ErrorKind {
  Plain,       // nothing a caller tells apart
  Network,     // the server could not be reached, or the transfer broke off
  HttpStatus,  // the server answered with a status other than success (Error::status())
  NotFound,    // a file or folder that is not there
  InUse,       // a file or folder that another program holds busy or locked
  DiskFull,    // no room on the disk: the device is full, or what is to be written would not fit
               // (then Error::shortfall() gives the figures)
  Corrupt,     // content that is not what was announced: a wrong hash, a signature that fails
  Cancelled,   // the caller cancelled, or a deadline passed
};

// The figures of a DiskFull error found before writing: the bytes needed on the file system of
// `folder`, and those free there when it looked.
struct SpaceShortfall {
  int64_t Needed = 0;
  int64_t Available = 0;
  std::string Folder;
};

class Error {
 public:
  Error() = default;

  // A plain error with its whole text.
  static Error New(std::string text, ErrorKind kind = ErrorKind::Plain);
  // An error of kind HttpStatus: the server answered `status`.
  static Error WithStatus(std::string text, int status);
  // An error of kind DiskFull carrying its figures.
  static Error WithShortfall(std::string text, SpaceShortfall figures);
  // An error whose text is `text` and which keeps `cause` reachable through the wrap chain.
  // The text is given whole: callers format the cause's message into it themselves.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  Error cause() const;
  // The kind that decides for the whole chain: the first one not Plain, from this error inwards
  // (Plain when none).
  ErrorKind code() const;
  // The HTTP status of the first error of kind HttpStatus in the chain; 0 when none.
  int status() const;
  // The figures of the first error in the chain that carries them; null when none.
  const SpaceShortfall* shortfall() const;

  // True when this error, or any error it wraps, is `target` itself (same identity).
  bool Is(const Error& target) const;
  // True when this error or any it wraps has the given kind.
  bool HasKind(ErrorKind kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string Text;
    std::shared_ptr<const Node> Cause;
    ErrorKind Kind;
    int Status = 0;
    std::shared_ptr<const SpaceShortfall> Space = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// fmt-formatted plain error: Errorf("{} : HTTP {}", key, code).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause`; the format's arguments are formatted first, then `cause` is available as {w}
// through its message. Usage: Wrapf(cause, "canal illisible : {}", cause.message()).
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// The "%q" verb: a string in double quotes with backslash escapes; printable Unicode is kept,
// control characters and invalid UTF-8 bytes are escaped.
std::string Quote(std::string_view s);

}  // namespace et

template <>
struct fmt::formatter<et::Error> : fmt::formatter<std::string_view> {
  auto format(const et::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
