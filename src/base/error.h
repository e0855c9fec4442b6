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

// What went wrong, as far as a caller decides anything by it: the controller picks the player's
// sentence with a switch on Error::code(). An error's text never decides.
enum class ErrorKind {
  Plain,         // nothing a caller tells apart
  Network,       // the server could not be reached, or the transfer broke off
  HttpStatus,    // the server answered with a status other than success (Error::status())
  NotFound,      // a file or folder that is not there
  InUse,         // a file or folder that another program holds busy or locked
  DiskFull,      // no space left on the device
  Corrupt,       // content whose hash is not the one announced
  BadSignature,  // a descriptor whose signature does not verify
  Rollback,      // a release older than one already installed or seen
  FilesInUse,    // the game holds its files: the update stopped before replacing them
  FolderBusy,    // another update holds the game folder
  DiskSpace,     // the update would not fit on the disk; nothing was downloaded (Error::shortfall())
  Cancelled,     // the caller cancelled, or a deadline passed
};

// The figures of a DiskSpace error: the bytes an update needs on the file system of `folder`,
// and those free there when it looked.
struct SpaceShortfall {
  int64_t needed = 0;
  int64_t available = 0;
  std::string folder;
};

class Error {
 public:
  Error() = default;

  // A plain error with its whole text.
  static Error New(std::string text, ErrorKind kind = ErrorKind::Plain);
  // An error of kind HttpStatus: the server answered `status`.
  static Error WithStatus(std::string text, int status);
  // An error of kind DiskSpace carrying its figures.
  static Error WithShortfall(std::string text, SpaceShortfall figures);
  // An error whose text is `text` and which keeps `cause` reachable through the wrap chain.
  // The text is given whole: callers format the cause's message into it themselves.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  Error cause() const;
  ErrorKind kind() const;
  // The kind that decides for the whole chain: the first one not Plain, from this error inwards
  // (Plain when none).
  ErrorKind code() const;
  // The HTTP status of the first error of kind HttpStatus in the chain; 0 when none.
  int status() const;
  // The figures of the first error of kind DiskSpace in the chain; null when none.
  const SpaceShortfall* shortfall() const;

  // True when this error, or any error it wraps, is `target` itself (same identity).
  bool Is(const Error& target) const;
  // True when this error or any it wraps has the given kind.
  bool HasKind(ErrorKind kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    ErrorKind kind;
    int status = 0;
    std::shared_ptr<const SpaceShortfall> space = nullptr;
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
