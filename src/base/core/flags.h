// The command-line flag parser of every program: a named set of typed flags bound to
// variables (text, boolean, integer within a range, repeated text, or a value checked by the
// caller), and sub-commands chosen by the first argument.
//
// Two conventions, chosen per set:
// - Style::Short, the launcher's: "-name" or "--name"; a text flag takes "-name=value" or
//   "-name value" (the next argument, whatever it looks like); a boolean flag alone means true
//   and also accepts "-name=<bool>" with 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
//   Parsing stops before the first argument that is not a flag (a lone "-" is not one) and after
//   "--"; a repeated flag's last value wins. Errors and help go to the output stream, followed
//   by the usage summary.
// - Style::Long, the tools': the same flag syntax, but positional arguments may stand anywhere
//   ("--" ends the flags), a boolean flag takes no value, and a flag that is not a list may be
//   given once. Errors are only returned: the caller prints them with its own usage.
//
// Errors never end the process; every value set before the bad argument stays set.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/error.h"

namespace et {

// Returned by FlagSet::Parse when -h, -help or --help asked for the usage summary (and no flag of
// that name exists).
extern const Error ErrHelp;

// Not safe for concurrent use; define the flags, then Parse once.
class FlagSet {
 public:
  enum class Style { Short, Long };

  // A Style::Short set; `name` heads the usage summary ("Usage of <name>:"); errors and usage go
  // to `out`.
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}
  // A set of the given style that writes nothing (Style::Long, usually).
  FlagSet(std::string name, Style style) : name_(std::move(name)), style_(style) {}

  // Each binds a flag to `*target` and stores `default_value` there now. Each name is defined
  // once. A back-quoted word in `usage` names the value in the summary ("`folder`").
  void String(std::string* target, std::string name, std::string default_value, std::string usage);
  void Bool(bool* target, std::string name, bool default_value, std::string usage);
  // A decimal integer from `min` to `max`; anything else is a usage error
  // ("-workers takes a number from 1 to 64").
  void Int(int64_t* target, std::string name, int64_t default_value, int64_t min, int64_t max, std::string usage);
  void Int(int* target, std::string name, int default_value, int min, int max, std::string usage);
  // A decimal number such as 2, 0.5 or 1e3 ("-scale takes a number").
  void Float(double* target, std::string name, double default_value, std::string usage);
  // Every use appends its value; the target starts empty.
  void Strings(std::vector<std::string>* target, std::string name, std::string usage);
  // A value the caller checks: `set` is called with each value and its error becomes the usage
  // error as it is.
  void Func(std::string name, std::string usage, std::function<Status(std::string_view)> set);

  // Parses `args` (the program name excluded). Returns ErrHelp after a help request, or the
  // usage error; values set before it are kept.
  Status Parse(std::span<const std::string> args);

  // The positional arguments: with Style::Short, those left where parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the command line gave the flag (not only its default).
  bool IsSet(std::string_view name) const;
  // The first of `required` that the command line did not give.
  std::optional<std::string> Missing(std::initializer_list<std::string_view> required) const;

  // Style::Short: writes "Usage of <name>:" and every flag in name order with its usage text
  // and default (omitted when it is the empty text, false or 0).
  void PrintUsage() const;
  // Style::Long: one line a flag in definition order, "  --name VALUE   usage", for the caller's
  // own usage text. A usage that starts with its back-quoted value name ("`DIR` store folder")
  // shows that name after the flag.
  std::string FlagLines() const;

 private:
  enum class Kind { Text, Boolean, Integer, Number, List, Custom };
  struct Flag {
    std::string Name;
    std::string Usage;
    std::string DefaultText;
    et::FlagSet::Kind Kind = et::FlagSet::Kind::Text;
    std::function<Status(std::string_view)> Set;
    int64_t Min = 0, Max = 0;
    bool Seen = false;
  };

  Flag* Find(std::string_view name);
  void Integer(std::string name, int64_t default_value, int64_t min, int64_t max, std::string usage,
               std::function<void(int64_t)> store);
  void Define(Flag flag);
  Error Failf(std::string message);
  std::string Dash() const { return style_ == Style::Long ? "--" : "-"; }
  // The value's name for the summary, and the usage text without its back quotes.
  static std::pair<std::string, std::string> ValueName(const Flag& f);

  std::string name_;
  std::ostream* out_ = nullptr;
  Style style_ = Style::Short;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses the boolean spellings listed above.
bool ParseBoolText(std::string_view text, bool* out);

// A decimal integer, the whole text; nullopt otherwise.
std::optional<int64_t> ParseIntText(std::string_view text);

// Sub-commands: the first argument names the command, which gets the arguments after it.
// Not safe for concurrent use.
class CommandSet {
 public:
  using Run = std::function<int(std::span<const std::string> args)>;
  void Add(std::string name, Run run) { commands_.emplace_back(std::move(name), std::move(run)); }
  // The exit status of the command named by args[0]; nullopt when `args` is empty or names no
  // command (the caller reports the usage error).
  std::optional<int> Dispatch(std::span<const std::string> args) const;

 private:
  std::vector<std::pair<std::string, Run>> commands_;
};

}  // namespace et
