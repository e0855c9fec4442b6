#include "lifecycle_cli.h"

#include <fmt/format.h>

#include "list_command.h"
#include "progress_line.h"
#include "promote_command.h"
#include "prune_command.h"
#include "release_command.h"
#include "rollback_command.h"

namespace et {
namespace {

struct ListFlags {
  ListOptions o;
  bool json = false;
};

void Define(FlagSet& f, ListFlags& l) {
  f.String(&l.o.store, "store", "", "`DIR` store folder (required)");
  f.String(&l.o.pub_file, "pub", "", "`FILE` public key file (required)");
  f.Bool(&l.json, "json", false, "print one JSON object");
}

void Define(FlagSet& f, PromoteOptions& o) {
  f.String(&o.store, "store", "", "`DIR` store folder (required)");
  f.String(&o.key_file, "key", "", "`FILE` private key file (required)");
  f.String(&o.from, "from", "", "`CHANNEL` whose current release is promoted (required)");
  f.String(&o.to, "to", "", "`CHANNEL` that gets it (required)");
  f.Bool(&o.force, "force", false, "promote even when the target published later (with a new instant)");
}

void Define(FlagSet& f, RollbackOptions& o) {
  f.String(&o.store, "store", "", "`DIR` store folder (required)");
  f.String(&o.key_file, "key", "", "`FILE` private key file (required)");
  f.String(&o.channel, "channel", "", "`NAME` the channel to roll back (required)");
  f.String(&o.version, "to", "", "`VERSION` an earlier release of that channel still in the store (required)");
}

void Define(FlagSet& f, PruneOptions& o) {
  f.String(&o.store, "store", "", "`DIR` store folder (required)");
  f.String(&o.pub_file, "pub", "", "`FILE` public key file (required)");
  f.Int(&o.keep, "keep", 0, 1, 1 << 20, "`N` releases kept on each channel, the current one included (required)");
  f.Func("grace", "`DURATION` also keep what was current this recently: 0s, 90m, 36h, 7d (default 2d)",
         [&o](std::string_view v) -> Status {
           auto d = ParseDuration(v);
           if (!d) return Fail(Error::New("--grace takes a count and a unit s, m, h or d (36h, 7d)"));
           o.grace_ns = *d;
           return {};
         });
  f.Bool(&o.dry_run, "dry-run", false, "print what would be removed; change nothing");
}

template <class Options>
std::string Lines(const char* name, Options o = {}) {
  FlagSet f(name, FlagSet::Style::Long);
  Define(f, o);
  return f.FlagLines();
}

// Parses `args` into `o`; nullopt to go on, or the exit status to return.
template <class Options>
std::optional<int> Parse(const char* name, std::span<const std::string> args, Options& o,
                         std::initializer_list<std::string_view> required, Io& io) {
  FlagSet f(name, FlagSet::Style::Long);
  Define(f, o);
  if (auto s = f.Parse(args); !s) return io.parseFailure(s.error());
  if (auto missing = f.Missing(required)) return io.usage(fmt::format("{} needs --{}", name, *missing));
  if (!f.Args().empty()) return io.usage(fmt::format("{} takes no positional argument", name));
  return std::nullopt;
}

void PrintNotes(const std::vector<std::string>& notes, Io& io) {
  for (const std::string& n : notes) io.err << n << "\n";
}

int List(std::span<const std::string> args, Io& io) {
  ListFlags l;
  if (auto code = Parse("list", args, l, {"store", "pub"}, io)) return *code;
  auto r = ListStore(l.o);
  if (!r) return io.failure(r.error());
  PrintNotes(r->notes, io);
  io.out << (l.json ? ListingJson(*r) : FormatListing(*r));
  return kExitOk;
}

int PromoteCmd(std::span<const std::string> args, Io& io) {
  PromoteOptions o;
  if (auto code = Parse("promote", args, o, {"store", "key", "from", "to"}, io)) return *code;
  auto r = Promote(o);
  if (!r) return io.failure(r.error());
  PrintNotes(r->notes, io);
  if (r->already_current)
    io.out << fmt::format("channel {} already serves version {}: nothing changed\n", Quote(o.to),
                          Quote(r->channel.Version));
  else
    io.out << fmt::format("promoted version {} from channel {} to {}, published {}\n", Quote(r->channel.Version),
                          Quote(o.from), Quote(o.to), r->channel.Published.Format());
  return kExitOk;
}

int RollbackCmd(std::span<const std::string> args, Io& io) {
  RollbackOptions o;
  if (auto code = Parse("rollback", args, o, {"store", "key", "channel", "to"}, io)) return *code;
  auto r = Rollback(o);
  if (!r) return io.failure(r.error());
  PrintNotes(r->notes, io);
  io.out << fmt::format("channel {} rolled back from version {} to {}, published {}\n", Quote(o.channel),
                        Quote(r->replaced.Version), Quote(r->channel.Version), r->channel.Published.Format());
  return kExitOk;
}

std::string Versions(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out;
  for (const auto& [name, versions] : m) {
    std::string list;
    for (const std::string& v : versions) list += (list.empty() ? "" : ", ") + Quote(v);
    out += fmt::format("{}{} {}", out.empty() ? "" : "; ", Quote(name), list);
  }
  return out.empty() ? "none" : out;
}

int PruneCmd(std::span<const std::string> args, const Context& ctx, Io& io) {
  PruneOptions o;
  if (auto code = Parse("prune", args, o, {"store", "pub", "keep"}, io)) return *code;
  // The keys alone on standard output, one a line, for a script that deletes them remotely.
  auto r = Prune(o, ctx, [&](const StoreObject& obj) { io.out << obj.key << "\n"; });
  io.out.flush();
  if (!r && IsCancellation(r.error()))
    return io.failure(Error::New("interrupted: every object still named by a kept release is in place"));
  if (!r) return io.failure(r.error());
  PrintNotes(r->notes, io);
  io.err << fmt::format("kept: {}\n", Versions(r->kept));
  io.err << fmt::format("{}: {}\n", o.dry_run ? "would drop" : "dropped", Versions(r->dropped));
  io.err << fmt::format("{} {} of {} objects, {} of {}{}\n", o.dry_run ? "would remove" : "removed", r->removed,
                        r->objects, Megabytes(r->freed), Megabytes(r->bytes), o.dry_run ? " (dry run: nothing changed)" : "");
  return kExitOk;
}

}  // namespace

std::string LifecycleUsage() {
  return fmt::format(
      "  {0} list --store DIR --pub FILE [--json]\n"
      "      channels, releases kept, store size and what each update costs the players\n"
      "{1}"
      "  {0} promote --store DIR --key FILE --from CHANNEL --to CHANNEL [--force]\n"
      "      makes the current release of one channel current on another; nothing is uploaded again\n"
      "{2}"
      "  {0} rollback --store DIR --key FILE --channel NAME --to VERSION\n"
      "      makes an earlier kept release current again, with a new publication instant\n"
      "{3}"
      "  {0} prune --store DIR --pub FILE --keep N [--grace DURATION] [--dry-run]\n"
      "      removes what no kept release needs; prints each removed key on standard output\n"
      "{4}",
      kTool, Lines<ListFlags>("list"), Lines<PromoteOptions>("promote"), Lines<RollbackOptions>("rollback"),
      Lines<PruneOptions>("prune"));
}

void AddLifecycleCommands(CommandSet& commands, const Context& ctx, Io& io) {
  commands.Add("list", [&io](std::span<const std::string> rest) { return List(rest, io); });
  commands.Add("promote", [&io](std::span<const std::string> rest) { return PromoteCmd(rest, io); });
  commands.Add("rollback", [&io](std::span<const std::string> rest) { return RollbackCmd(rest, io); });
  commands.Add("prune", [&ctx, &io](std::span<const std::string> rest) { return PruneCmd(rest, ctx, io); });
}

}  // namespace et
