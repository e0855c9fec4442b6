/*
 * Turns an argument list into one command run, and its outcome into report text and an exit
 * status. RunPublish hands the arguments to a CommandSet whose handlers share one Io; the handlers
 * here parse their own FlagSet, check what flag definitions cannot express, call the function that
 * does the work and print its result. Flags write straight into an options struct through
 * pointers, so that struct has to outlive its FlagSet. Usage errors return before any publishing
 * or checking starts, and the usage text comes from the same definitions that parse the flags.
 */
#include "cli.h"

#include <vector>

#include <fmt/format.h>

#include "base/core/flags.h"
#include "cli_io.h"
#include "keys.h"
#include "lifecycle_cli.h"
#include "progress_line.h"
#include "release/manifest.h"
#include "release_command.h"
#include "settings/build_settings.h"
#include "verify_command.h"

namespace et {
namespace {

// Bytes with an optional binary suffix: 65536, 64K, 64KiB, 1M, 1MiB.
bool ParseSize(std::string s, int64_t* out) {
  // Stays 1 when no suffix matches, so a plain number counts bytes. With "64K" the loop cuts the
  // text to "64" and sets 1024, which gives 65536.
  int64_t unit = 1;
  for (auto [suffix, u] : {std::pair{"KiB", 1 << 10}, std::pair{"MiB", 1 << 20}, std::pair{"K", 1 << 10},
                           std::pair{"M", 1 << 20}}) {
    std::string_view sv(suffix);
    // The strict size test leaves a bare "K" whole, so it reaches the number parser as text and
    // not as an empty string.
    if (s.size() > sv.size() && s.ends_with(sv)) {
      s.resize(s.size() - sv.size());
      unit = u;
      break;
    }
  }
  auto n = ParseIntText(s);
  // The bound keeps the product in range: at most 2^40 times 2^20 is 2^60, which fits int64_t. On
  // failure *out keeps its former value.
  if (!n || *n < 0 || *n > (int64_t{1} << 40)) return false;
  *out = *n * unit;
  return true;
}

// The flags of "release", bound to `o`.
void DefineReleaseFlags(FlagSet& f, ReleaseOptions& o) {
  // The first group has no usable defaults; Release asks flags.Missing for those four after
  // parsing, since a definition here does not make a flag mandatory.
  f.String(&o.Store, "store", "", "`DIR` store folder served as the feed (required)");
  f.String(&o.KeyFile, "key", "", "`FILE` private key file from keygen (required)");
  f.String(&o.Version, "version", "", "`TEXT` version of the release (required)");
  f.String(&o.Executable, "executable", "",
           "`PATH` the game's executable, a path inside GAME_DIR with \"/\" (required)");
  f.String(&o.Channel, "channel", build::kDefaultChannel,
           fmt::format("`NAME` release channel (default {})", build::kDefaultChannel));
  f.Strings(&o.Arguments, "arg", "`TEXT` an argument for the game; repeat for more");
  f.String(&o.AccountUrl, "account-url", "", "`URL` base address of the game's account service");
  f.String(&o.NotesFile, "notes", "", "`FILE` patch notes text");
  f.String(&o.Build, "build", "", "`TEXT` build label");
  f.String(&o.Published, "published", "", "`RFC3339` publication instant (default now, UTC)");
  f.String(&o.LauncherFile, "launcher", "", "`FILE` launcher executable that goes with the release");
  f.String(&o.LauncherVersion, "launcher-version", "", "`TEXT` version of that launcher");
  f.Bool(&o.RequireSigned, "require-signed", false,
         "refuse a --launcher without an Authenticode signature (checked by structure, not verified)");
  // The default value comes from ReleaseOptions but the help text spells it out, so a change to
  // one needs the other. The same holds for the chunk size below.
  f.Int(&o.Level, "level", o.Level, 1, 22, "`N` Zstandard level, 1 to 22 (default 19)");
  // Checks the syntax only: "0" or "1G" differ here, as the first parses to 0 bytes and the second
  // is refused. The 1K to 8M range in the help text is not tested at this point.
  f.Func("chunk-size", "`BYTES` average chunk size, 1K to 8M (default 128K)", [&o](std::string_view v) -> Status {
    if (!ParseSize(std::string(v), &o.ChunkSize))
      return Fail(Error::New("--chunk-size takes a byte count (65536, 64K, 1M)"));
    return {};
  });
  // The default 0 lies outside the accepted 1 to 1024 on purpose: it means "not given" and selects
  // every processor, and a user cannot type it.
  f.Int(&o.Threads, "threads", 0, 1, 1024, "`N` compressing threads (default: every processor)");
  f.Int(&o.DeltaDepth, "delta-depth", o.DeltaDepth, 0, kMaxDeltaDepth,
        fmt::format("`N` earlier releases of the channel to store chunk deltas against, 0 to {}; 0: no deltas "
                    "(default {})",
                    kMaxDeltaDepth, kDefaultDeltaDepth));
  f.Bool(&o.Force, "force", false, "publish even when not later than the channel's current release");
}

void DefineVerifyFlags(FlagSet& f, VerifyOptions& o) {
  f.String(&o.Store, "store", "", "`DIR` store folder (required)");
  f.String(&o.PubFile, "pub", "", "`FILE` public key file (required)");
  f.String(&o.Channel, "channel", build::kDefaultChannel,
           fmt::format("`NAME` release channel (default {})", build::kDefaultChannel));
  f.Int(&o.Threads, "threads", 0, 1, 1024, "`N` checking threads (default: every processor)");
}

std::string Usage() {
  // These options are never read. They exist because the definitions need targets to bind to, and
  // they are declared before the flag sets that point at them.
  ReleaseOptions release;
  VerifyOptions verify;
  FlagSet release_flags("release", FlagSet::Style::Long), verify_flags("verify", FlagSet::Style::Long);
  DefineReleaseFlags(release_flags, release);
  DefineVerifyFlags(verify_flags, verify);
  return fmt::format(
      "usage:\n"
      "  {0} keygen PREFIX\n"
      "      creates PREFIX.key (private, mode 0600) and PREFIX.pub; never overwrites\n"
      "  {0} release --store DIR --key FILE --version TEXT --executable PATH [flags] GAME_DIR\n"
      "      publishes GAME_DIR as a signed release on the store\n"
      "{1}"
      "  {0} verify --store DIR --pub FILE [--channel NAME]\n"
      "      checks the store as a client would and lists every problem\n"
      "{2}"
      "{3}",
      kTool, release_flags.FlagLines(), verify_flags.FlagLines(), LifecycleUsage());
}

int Keygen(std::span<const std::string> args, Io& io) {
  FlagSet flags("keygen", FlagSet::Style::Long);
  // parseFailure also handles a help request, which arrives as an error but prints the usage on
  // the output stream and returns 0.
  if (auto s = flags.Parse(args); !s) return io.parseFailure(s.error());
  if (flags.Args().size() != 1 || flags.Args()[0].empty()) return io.usage("keygen takes one PREFIX");
  const std::string& prefix = flags.Args()[0];
  if (auto s = GenerateKeyPair(prefix); !s) return io.failure(s.error());
  io.Out << fmt::format("wrote {0}.key (private: keep it secret) and {0}.pub\n", prefix);
  return kExitOk;
}

// The report's line on deltas.
std::string DeltaLine(int depth, const DeltaTotals& d) {
  // Depth 0 has to be tested first: no earlier manifests are collected at that depth, so the next
  // test would match too and blame an empty channel.
  if (depth == 0) return "  deltas    off (--delta-depth 0)\n";
  if (d.Earlier == 0) return "  deltas    none: no earlier release on the channel to diff against\n";
  // Offered is the sum of written and reused deltas. The first two sizes compare those deltas with
  // the stored chunk objects they stand in for, so their difference is what a player saves by
  // fetching all of them.
  return fmt::format("  deltas    {} offered, {} in place of {} of chunks, against {} earlier release{}: {} written now "
                     "({}), {} reused\n",
                     d.Offered, Megabytes(d.OfferedBytes), Megabytes(d.ReplacedBytes), d.Earlier,
                     d.Earlier == 1 ? "" : "s", d.Written, Megabytes(d.WrittenBytes), d.Reused);
}

// Decimal units, not binary: 1536 bytes print as "1.5 kB".
std::string Kilobytes(int64_t n) { return fmt::format("{:.1f} kB", static_cast<double>(n) / 1000); }

// The report's line on the packed forms of the manifest and the delta index.
std::string PackedLine(const ReleaseSummary& r) {
  const PackedTotals& p = r.Packed;
  // The comparison adds 1 to the object count when a packed delta index was written, because p
  // counts only the manifest's packed forms. With 3 of those and an index the line says 4 objects,
  // and the byte total includes the index in the same way.
  std::string line = fmt::format("  packed    {} objects, {}: the manifest ({}) alone and against {} earlier release{}",
                                 p.Objects + (r.Deltas.PackedIndexBytes > 0), Kilobytes(p.Bytes + r.Deltas.PackedIndexBytes),
                                 Kilobytes(r.ManifestSize), p.Patches, p.Patches == 1 ? "" : "s");
  // SmallestPatch has a meaning only when at least one patch exists.
  if (p.Patches > 0) line += fmt::format(" (smallest {})", Kilobytes(p.SmallestPatch));
  if (r.Deltas.PackedIndexBytes > 0)
    line += fmt::format(", the delta index in {} for {}", Kilobytes(r.Deltas.PackedIndexBytes),
                        Kilobytes(r.Deltas.IndexBytes));
  return line + "\n";
}

// Checks run from cheap to costly: syntax, required flags, the positional argument, then flags
// that depend on each other. PublishRelease runs only after all of them pass, so a usage error
// leaves the store untouched.
int Release(std::span<const std::string> args, const Context& ctx, Io& io) {
  ReleaseOptions o;
  FlagSet flags("release", FlagSet::Style::Long);
  DefineReleaseFlags(flags, o);
  if (auto s = flags.Parse(args); !s) return io.parseFailure(s.error());
  if (auto missing = flags.Missing({"store", "key", "version", "executable"}))
    return io.usage(fmt::format("release needs --{}", *missing));
  if (flags.Args().size() != 1) return io.usage("release takes one GAME_DIR");
  o.GameDir = flags.Args()[0];
  // True when exactly one of the two is given; both or neither pass.
  if (o.LauncherFile.empty() != o.LauncherVersion.empty())
    return io.usage("--launcher and --launcher-version go together");
  if (o.RequireSigned && o.LauncherFile.empty()) return io.usage("--require-signed goes with --launcher");

  ProgressLine progress;
  auto r = PublishRelease(o, ctx, &progress);
  // Tested before the general failure, which would print the bare cancellation error without
  // telling the operator that players still see the former release.
  if (!r && IsCancellation(r.error()))
    return io.failure(Errorf("interrupted: the descriptor of channel {} was not changed", Quote(o.Channel)));
  if (!r) return io.failure(r.error());
  const ChunkTotals& t = r->Totals;
  io.Out << fmt::format("published version {} on channel {} at {}\n", Quote(r->Channel.Version),
                        Quote(r->Channel.Channel), r->Channel.Published.Format());
  io.Out << fmt::format("  files     {}, {}\n", r->Files, Megabytes(r->Bytes));
  // The first number counts each content once, the second every listing in the manifest, so a
  // chunk used by two files adds 1 to the first and 2 to the second.
  io.Out << fmt::format("  chunks    {} distinct ({} in the manifest): {} new, {} reused{}\n", r->DistinctChunks,
                        r->Chunks, t.Written, t.Reused,
                        t.Repaired ? fmt::format(" ({} damaged objects replaced)", t.Repaired) : "");
  // An empty release stores nothing, and the fallback of 1 avoids dividing by zero. Otherwise 300
  // MB of content stored in 200 MB gives 1.50.
  double ratio = t.StoredBytes > 0 ? static_cast<double>(t.ContentBytes) / static_cast<double>(t.StoredBytes) : 1;
  io.Out << fmt::format("  stored    {} written now; {} for the whole release, compression ratio {:.2f}\n",
                        Megabytes(t.WrittenBytes), Megabytes(t.StoredBytes), ratio);
  io.Out << DeltaLine(o.DeltaDepth, r->Deltas);
  io.Out << PackedLine(*r);
  io.Out << fmt::format("  manifest  {}\n", ManifestKey(r->Channel.Manifest.SHA256));
  // Notes go to the error stream, which keeps the report clean for scripts; they do not change the
  // exit status.
  for (const std::string& note : r->Notes) io.Err << note << "\n";
  return kExitOk;
}

// Tells two kinds of bad outcome apart: an error means the check could not be completed, while
// problems are findings of a check that ran. Both exit with 1, but only findings are listed one by
// one.
int Verify(std::span<const std::string> args, const Context& ctx, Io& io) {
  VerifyOptions o;
  FlagSet flags("verify", FlagSet::Style::Long);
  DefineVerifyFlags(flags, o);
  if (auto s = flags.Parse(args); !s) return io.parseFailure(s.error());
  if (auto missing = flags.Missing({"store", "pub"})) return io.usage(fmt::format("verify needs --{}", *missing));
  if (!flags.Args().empty()) return io.usage("verify takes no positional argument");
  if (!ValidChannelName(o.Channel)) return io.usage("--channel: use letters, digits, \".\", \"_\" and \"-\"");
  ProgressLine progress;
  auto r = VerifyStore(o, ctx, &progress);
  if (!r) return io.failure(r.error());
  for (const std::string& problem : r->Problems) io.Err << "problem: " << problem << "\n";
  // The success lines below are printed only with no problem at all, so "intact" covers everything
  // that was checked.
  if (!r->Problems.empty()) {
    io.Err << fmt::format("{}: {} problem{} in channel {} of {}\n", kTool, r->Problems.size(),
                          r->Problems.size() == 1 ? "" : "s", Quote(o.Channel), o.Store);
    return kExitFailure;
  }
  io.Out << fmt::format("channel {} verified: version {}, {} files, {} chunks ({}) intact\n", Quote(o.Channel),
                        Quote(r->Channel.Version), r->Files, r->Chunks, Megabytes(r->Bytes));
  // Unbased deltas are part of Deltas but were not rebuilt, so they are taken out here: 10 deltas
  // with 3 unbased report 7 rebuilt, and the other 3 get the next line.
  if (r->Deltas > r->UnbasedDeltas)
    io.Out << fmt::format("  and {} deltas ({}) rebuild their chunks\n", r->Deltas - r->UnbasedDeltas,
                          Megabytes(r->DeltaBytes));
  if (r->UnbasedDeltas > 0)
    io.Out << fmt::format("  and {} deltas are intact against bases that a prune removed with their release\n",
                          r->UnbasedDeltas);
  if (r->Packed > 0) io.Out << fmt::format("  and {} packed forms of the manifest and the delta index unpack to them\n", r->Packed);
  return kExitOk;
}

}  // namespace

// The handlers capture io and ctx by reference, which holds because the CommandSet is used and
// destroyed within this call.
int RunPublish(std::span<const std::string> args, const Context& ctx, std::ostream& out, std::ostream& err) {
  Io io{out, err, Usage};
  CommandSet commands;
  commands.Add("keygen", [&](std::span<const std::string> rest) { return Keygen(rest, io); });
  commands.Add("release", [&](std::span<const std::string> rest) { return Release(rest, ctx, io); });
  commands.Add("verify", [&](std::span<const std::string> rest) { return Verify(rest, ctx, io); });
  AddLifecycleCommands(commands, ctx, io);
  // Passing ErrHelp to parseFailure makes "help" behave exactly like a help flag: usage on the
  // output stream and status 0.
  commands.Add("help", [&](std::span<const std::string>) { return io.parseFailure(ErrHelp); });
  // An empty result means that no command matched, and the rest of the function finds out why.
  if (auto code = commands.Dispatch(args)) return *code;
  // Has to come before args.first(1) below, which requires at least one element.
  if (args.empty()) return io.usage("a command is required");
  // "-h", "-help" or "--help" in place of a command asks for the usage.
  FlagSet top(std::string(kTool), FlagSet::Style::Long);
  // Only the first argument is parsed, and only a help request counts. Any other result, success
  // included, falls through to the unknown command message.
  if (auto s = top.Parse(args.first(1)); !s && Is(s.error(), ErrHelp)) return io.parseFailure(s.error());
  return io.usage(fmt::format("unknown command {}", Quote(args[0])));
}

}  // namespace et
