/*
 * Turns command-line arguments into values written straight into the caller's variables. String
 * and Bool store the default at once and record a Flag pointing at the target, so targets must
 * stay alive until Parse is done. Parse looks each name up among those records, writes through the
 * pointer and leaves the arguments it did not take in rest_. Its errors go through Failf, which
 * prints the message and the usage summary and returns the same text; a help request prints the
 * summary alone.
 */
#include "base/flags.h"

#include <algorithm>

namespace et {

const Error ErrHelp = Error::New("flag: help requested");

// Matches whole spellings only, so "tRUE" or an empty text is refused, and `*out` then keeps its
// value.
bool ParseBoolText(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

// A name defined again replaces the earlier record in place: Parse then writes to the new target,
// and the old one keeps its default.
void FlagSet::Define(Flag flag) {
  auto same = [&](const Flag& f) { return f.name == flag.name; };
  if (auto it = std::ranges::find_if(flags_, same); it != flags_.end()) {
    *it = std::move(flag);
  } else {
    flags_.push_back(std::move(flag));
  }
}

void FlagSet::String(std::string* target, std::string name, std::string default_value, std::string usage) {
  *target = default_value;
  Define(Flag{std::move(name), std::move(usage), std::move(default_value), false, target, nullptr});
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  Define(Flag{std::move(name), std::move(usage), default_value ? "true" : "false", true, nullptr, target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Error FlagSet::Failf(std::string message) {
  *out_ << message << '\n';
  PrintUsage();
  return Error::New(std::move(message));
}

Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  // Captures `i` by reference, so the moment of the call decides what is left: before the ++i
  // below the bad argument stays in rest_, after it the argument is dropped.
  auto stop = [&] { rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      stop();
      return Fail(Failf("bad flag syntax: " + arg));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Cuts at the first '=', and takes the value before `name` is shortened: "out=a=b" gives "out"
    // and "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Flag* flag = Find(name);
    if (!flag) {
      stop();
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(ErrHelp);
      }
      return Fail(Failf("flag provided but not defined: -" + std::string(name)));
    }

    if (flag->is_bool) {
      // The next argument is not looked at: "-v false" stores true, and "false" then ends the
      // parsing as the first plain argument.
      bool v = true;
      if (has_value && !ParseBoolText(value, &v)) {
        stop();
        return Fail(Failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
      }
      *flag->boolean = v;
    } else {
      // "-name=" already has a value, the empty text, so it does not take the next argument.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        stop();
        return Fail(Failf("flag needs an argument: -" + std::string(name)));
      }
      *flag->text = std::string(value);
    }
  }
  stop();
  return {};
}

void FlagSet::PrintUsage() const {
  std::string text = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  for (const Flag* f : sorted) {
    // A back-quoted word in the usage names the value; otherwise the kind does.
    std::string usage = f->usage;
    std::string value_name = f->is_bool ? "" : "string";
    // "write to `folder` now" gives the value name "folder" and the text "write to folder now"; a
    // lone back quote stays as it is.
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        value_name = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + value_name + usage.substr(b + 1);
      }
    }
    std::string line = "  -" + f->name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter name without a value name fits on the flag's line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (f->is_bool) {
      if (f->default_text != "false") line += " (default " + f->default_text + ")";
    } else if (!f->default_text.empty()) {
      line += " (default " + Quote(f->default_text) + ")";
    }
    text += line + "\n";
  }
  *out_ << text;
}

}  // namespace et
