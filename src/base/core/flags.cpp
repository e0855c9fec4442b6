/*
 * Turns command-line arguments into typed variables. Each defining method stores the default at
 * once and hands Define a setter closure; Parse then splits every argument into name and value,
 * finds the flag and calls its setter. The closures hold raw pointers to the caller's variables,
 * which must outlive parsing. Seen marks the flags given and feeds IsSet, Missing and the repeat
 * check; Parse does not clear it, so a set is meant to be parsed once. The usage methods read the
 * same flag list, and CommandSet picks a sub-command by exact name.
 */
#include "base/core/flags.h"

#include <algorithm>
#include <charconv>

namespace et {

const Error ErrHelp = Error::New("flag: help requested");

// Matches whole spellings only, so "yes" or "tRUE" fails, and `*out` is then left untouched.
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

std::optional<int64_t> ParseIntText(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can not use, so "12x" parses but ends early;
  // comparing `end` rejects it. Empty text, a leading space or "+", and overflow are refused too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A name defined again replaces the old flag in its place, which keeps the definition order that
// FlagLines prints.
void FlagSet::Define(Flag flag) {
  auto same = [&](const Flag& f) { return f.Name == flag.Name; };
  if (auto it = std::ranges::find_if(flags_, same); it != flags_.end()) {
    *it = std::move(flag);
  } else {
    flags_.push_back(std::move(flag));
  }
}

void FlagSet::String(std::string* target, std::string name, std::string default_value, std::string usage) {
  *target = default_value;
  Define(Flag{std::move(name), std::move(usage), std::move(default_value), Kind::Text, [target](std::string_view v) {
                *target = std::string(v);
                return Status();
              }});
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  // The setter knows only "true", because Parse reduces every accepted spelling to "true" or
  // "false" before calling it.
  Define(Flag{std::move(name), std::move(usage), default_value ? "true" : "false", Kind::Boolean,
              [target](std::string_view v) {
                *target = v == "true";
                return Status();
              }});
}

void FlagSet::Integer(std::string name, int64_t default_value, int64_t min, int64_t max, std::string usage,
                      std::function<void(int64_t)> store) {
  // The default is stored without a range check; `min` and `max` (both allowed) bind only values
  // from the command line.
  store(default_value);
  // Built before `name` is moved into the flag, and kept in the closure for every rejected value.
  std::string message = fmt::format("{}{} takes a number from {} to {}", Dash(), name, min, max);
  Define(Flag{std::move(name), std::move(usage), default_value == 0 ? "" : std::to_string(default_value),
              Kind::Integer, [message, min, max, store](std::string_view v) -> Status {
                auto n = ParseIntText(v);
                if (!n || *n < min || *n > max) return Fail(Error::New(message));
                store(*n);
                return {};
              }});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t default_value, int64_t min, int64_t max,
                  std::string usage) {
  Integer(std::move(name), default_value, min, max, std::move(usage), [target](int64_t v) { *target = v; });
}

// The narrowing cast loses nothing for parsed values: the bounds are ints, so 3000000000 fails the
// range check before it is stored.
void FlagSet::Int(int* target, std::string name, int default_value, int min, int max, std::string usage) {
  Integer(std::move(name), default_value, min, max, std::move(usage),
          [target](int64_t v) { *target = static_cast<int>(v); });
}

void FlagSet::Float(double* target, std::string name, double default_value, std::string usage) {
  *target = default_value;
  std::string message = Dash() + name + " takes a number";
  Define(Flag{std::move(name), std::move(usage), default_value == 0 ? "" : fmt::format("{}", default_value),
              Kind::Number, [target, message](std::string_view v) -> Status {
                double d = 0;
                auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
                if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return Fail(Error::New(message));
                *target = d;
                return {};
              }});
}

void FlagSet::Strings(std::vector<std::string>* target, std::string name, std::string usage) {
  target->clear();
  // Kind::List exempts the flag from the "given twice" check of the long style.
  Define(Flag{std::move(name), std::move(usage), "", Kind::List, [target](std::string_view v) {
                target->emplace_back(v);
                return Status();
              }});
}

void FlagSet::Func(std::string name, std::string usage, std::function<Status(std::string_view)> set) {
  Define(Flag{std::move(name), std::move(usage), "", Kind::Custom, std::move(set)});
}

// The pointer leads into `flags_`, and Parse still uses it after the setter returns, so a setter
// must not define flags: growing the vector would leave it dangling.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f.Name == name) return &f;
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.Name == name) return f.Seen;
  return false;
}

std::optional<std::string> FlagSet::Missing(std::initializer_list<std::string_view> required) const {
  for (std::string_view name : required)
    if (!IsSet(name)) return std::string(name);
  return std::nullopt;
}

// Takes finished text, not a format. With an output stream it also prints the message and the
// usage; without one the caller gets only the returned error.
Error FlagSet::Failf(std::string message) {
  if (out_) {
    *out_ << message << '\n';
    PrintUsage();
  }
  return Error::New(std::move(message));
}

Status FlagSet::Parse(std::span<const std::string> args) {
  const bool long_style = style_ == Style::Long;
  rest_.clear();
  size_t i = 0;
  // Short style: everything from the argument where parsing stopped is left over.
  auto stop = [&] {
    // Depends on where `i` stands: a bad-syntax argument is still included, while later errors
    // come after `i` has moved past the flag. In the long style `rest_` is already filled as
    // parsing goes.
    if (!long_style) rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  };
  auto positional_from_here = [&] {
    rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    i = args.size();
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The size test also protects arg[1] below; "" and "-" count as positional. For {"-n", "3",
    // "file", "-x"} with an integer flag n, the short style leaves {"file", "-x"}, while the long
    // one keeps "file" and goes on to parse "-x".
    if (arg.size() < 2 || arg[0] != '-') {
      if (!long_style) break;
      rest_.push_back(arg);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        if (long_style) positional_from_here();
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (!long_style && (name.empty() || name[0] == '-' || name[0] == '=')) {
      stop();
      return Fail(Failf("bad flag syntax: " + arg));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=", so "-a=b=c" gives name "a" and value "b=c". An empty value, as in
    // "-a=", still counts as given and does not consume the next argument.
    if (size_t eq = name.find('=', long_style ? 0 : 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    Flag* flag = Find(name);
    if (!flag) {
      stop();
      // Reached only when Find failed, so a program's own "h" or "help" flag takes precedence.
      if (name == "help" || name == "h") {
        if (out_) PrintUsage();
        return Fail(ErrHelp);
      }
      if (long_style) return Fail(Failf("unknown flag " + arg));
      return Fail(Failf("flag provided but not defined: -" + std::string(name)));
    }
    if (long_style && flag->Seen && flag->Kind != Kind::List)
      return Fail(Failf(fmt::format("--{} given twice", name)));

    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as a
    // positional argument.
    if (flag->Kind == Kind::Boolean) {
      bool v = true;
      if (has_value && long_style) return Fail(Failf(fmt::format("--{} takes no value", name)));
      if (has_value && !ParseBoolText(value, &v)) {
        stop();
        return Fail(Failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
      }
      value = v ? "true" : "false";
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        stop();
        if (long_style) return Fail(Failf(fmt::format("--{} needs a value", name)));
        return Fail(Failf("flag needs an argument: -" + std::string(name)));
      }
    }
    // Failf makes a new Plain error, so only the text of the setter's error is passed on, not its
    // kind or identity.
    if (auto s = flag->Set(value); !s) {
      stop();
      return Fail(Failf(s.error().message()));
    }
    // Set only after the value was accepted, so IsSet stays false for a flag whose only value was
    // refused.
    flag->Seen = true;
  }
  stop();
  return {};
}

// The usage "write to `DIR` now" gives the value name "DIR" and the text "write to DIR now".
// Without a pair of back quotes the name follows from the kind, and a boolean has none.
std::pair<std::string, std::string> FlagSet::ValueName(const Flag& f) {
  std::string usage = f.Usage;
  std::string value_name;
  switch (f.Kind) {
    case Kind::Boolean: break;
    case Kind::Integer: value_name = "int"; break;
    case Kind::Number: value_name = "float"; break;
    default: value_name = "string"; break;
  }
  if (size_t a = usage.find('`'); a != std::string::npos) {
    if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
      value_name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + value_name + usage.substr(b + 1);
    }
  }
  return {value_name, usage};
}

void FlagSet::PrintUsage() const {
  if (!out_) return;
  std::string text = "Usage of " + name_ + ":\n";
  // Sorting pointers leaves `flags_` in definition order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::Name);
  for (const Flag* f : sorted) {
    auto [value_name, usage] = ValueName(*f);
    std::string line = "  -" + f->Name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter name without a value name fits on the flag's line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (f->Kind == Kind::Boolean) {
      if (f->DefaultText != "false") line += " (default " + f->DefaultText + ")";
    } else if (f->Kind == Kind::Text && !f->DefaultText.empty()) {
      line += " (default " + Quote(f->DefaultText) + ")";
    } else if (!f->DefaultText.empty()) {
      line += " (default " + f->DefaultText + ")";
    }
    text += line + "\n";
  }
  *out_ << text;
}

std::string FlagSet::FlagLines() const {
  std::string out;
  for (const Flag& f : flags_) {
    auto [value_name, usage] = ValueName(f);
    std::string head = "--" + f.Name;
    // The value's name stands after the flag, not in the text.
    if (!value_name.empty() && usage.starts_with(value_name)) {
      head += " " + value_name;
      usage.erase(0, value_name.size());
      if (usage.starts_with(' ')) usage.erase(0, 1);
    }
    out += fmt::format("  {:<28} {}\n", head, usage);
  }
  return out;
}

// Names are compared in the order added, so the first of two equal names wins. The command sees a
// view into the caller's `args`, not a copy.
std::optional<int> CommandSet::Dispatch(std::span<const std::string> args) const {
  if (args.empty()) return std::nullopt;
  for (const auto& [name, run] : commands_)
    if (name == args[0]) return run(args.subspan(1));
  return std::nullopt;
}

}  // namespace et
