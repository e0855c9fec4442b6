/*
 * Builds errors as chains of immutable nodes and answers questions by walking a chain from the
 * outermost node inwards. Only Wrap links a node to a cause, and its own node is Plain, so
 * wrapping changes the text while kind, status and figures still come from the innermost error.
 * Copies share nodes and identity is the node's address, so equal texts do not make equal errors.
 * Quote stands apart: it escapes text for display.
 */
#include "base/core/error.h"

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace et {

Error Error::New(std::string text, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, kind}));
}

Error Error::WithStatus(std::string text, int status) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, ErrorKind::HttpStatus, status}));
}

Error Error::WithShortfall(std::string text, SpaceShortfall figures) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, ErrorKind::DiskFull, 0,
                                                 std::make_shared<const SpaceShortfall>(std::move(figures))}));
}

// Wrapping an empty error yields a real error without a cause, so check `cause` first where it may
// mean success.
Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), ErrorKind::Plain}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->Text : empty;
}

Error Error::cause() const { return node_ ? Error(node_->Cause) : Error(); }

ErrorKind Error::code() const {
  for (const Node* n = node_.get(); n; n = n->Cause.get())
    if (n->Kind != ErrorKind::Plain) return n->Kind;
  return ErrorKind::Plain;
}

int Error::status() const {
  for (const Node* n = node_.get(); n; n = n->Cause.get())
    if (n->Kind == ErrorKind::HttpStatus) return n->Status;
  return 0;
}

const SpaceShortfall* Error::shortfall() const {
  for (const Node* n = node_.get(); n; n = n->Cause.get())
    if (n->Space) return n->Space.get();
  return nullptr;
}

// An empty target matches only an empty error, not the end of a chain.
bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->Cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

bool Error::HasKind(ErrorKind k) const {
  for (const Node* n = node_.get(); n; n = n->Cause.get())
    if (n->Kind == k) return true;
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t c = DecodeUtf8(s.substr(i), &width);
    // Only kInvalidRune with width 1 counts as a broken byte; decoding resumes at the byte after
    // it. The cast stops a negative char from being sign-extended, so byte 0xff gives \xff.
    if (c == kInvalidRune && width == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Format characters (bidirectional overrides, zero-width characters) and the rest that
        // does not print are escaped, so that a quoted name can not disguise the text around it.
        if (c == ' ' || IsPrintableRune(c)) {
          out.append(s.substr(i, width));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace et
