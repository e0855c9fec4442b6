#include "cli.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "args.h"
#include "keys.h"
#include "progress_line.h"
#include "release/manifest.h"
#include "release_command.h"
#include "verify_command.h"

namespace et {
namespace {

constexpr std::string_view kTool = "embertide-publish";

const std::vector<FlagSpec> kReleaseFlags = {
    {"store", "DIR", "store folder served as the feed (required)"},
    {"key", "FILE", "private key file from keygen (required)"},
    {"version", "TEXT", "version of the release (required)"},
    {"executable", "PATH", "the game's executable, a path inside GAME_DIR with \"/\" (required)"},
    {"channel", "NAME", "release channel (default live)"},
    {"arg", "TEXT", "an argument for the game; repeat for more", true},
    {"account-url", "URL", "base address of the game's account service"},
    {"notes", "FILE", "patch notes text"},
    {"build", "TEXT", "build label"},
    {"published", "RFC3339", "publication instant (default now, UTC)"},
    {"launcher", "FILE", "launcher executable that goes with the release"},
    {"launcher-version", "TEXT", "version of that launcher"},
    {"level", "N", "Zstandard level, 1 to 22 (default 19)"},
    {"chunk-size", "BYTES", "average chunk size, 1K to 8M (default 1M)"},
    {"threads", "N", "compressing threads (default: every processor)"},
    {"force", "", "publish even when not later than the channel's current release"},
};

const std::vector<FlagSpec> kVerifyFlags = {
    {"store", "DIR", "store folder (required)"},
    {"pub", "FILE", "public key file (required)"},
    {"channel", "NAME", "release channel (default live)"},
    {"threads", "N", "checking threads (default: every processor)"},
};

std::string Usage() {
  return fmt::format(
      "usage:\n"
      "  {0} keygen PREFIX\n"
      "      creates PREFIX.key (private, mode 0600) and PREFIX.pub; never overwrites\n"
      "  {0} release --store DIR --key FILE --version TEXT --executable PATH [flags] GAME_DIR\n"
      "      publishes GAME_DIR as a signed release on the store\n"
      "{1}"
      "  {0} verify --store DIR --pub FILE [--channel NAME]\n"
      "      checks the store as a client would and lists every problem\n"
      "{2}",
      kTool, FlagUsage(kReleaseFlags), FlagUsage(kVerifyFlags));
}

std::string MB(int64_t n) { return fmt::format("{:.1f} MB", static_cast<double>(n) / 1e6); }

bool ParseInt(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Bytes with an optional binary suffix: 65536, 64K, 64KiB, 1M, 1MiB.
bool ParseSize(std::string s, int64_t* out) {
  int64_t unit = 1;
  for (auto [suffix, u] : {std::pair{"KiB", 1 << 10}, std::pair{"MiB", 1 << 20}, std::pair{"K", 1 << 10},
                           std::pair{"M", 1 << 20}}) {
    std::string_view sv(suffix);
    if (s.size() > sv.size() && s.ends_with(sv)) {
      s.resize(s.size() - sv.size());
      unit = u;
      break;
    }
  }
  if (!ParseInt(s, out) || *out < 0 || *out > (int64_t{1} << 40)) return false;
  *out *= unit;
  return true;
}

struct Io {
  std::ostream& out;
  std::ostream& err;

  int usage(std::string_view message) {
    err << kTool << ": " << message << "\n" << Usage();
    return kExitUsage;
  }
  int failure(const Error& e) {
    err << kTool << ": " << e.message() << "\n";
    return kExitFailure;
  }
};

int Keygen(std::span<const std::string> args, Io& io) {
  auto parsed = ParseArgs(args, std::span<const FlagSpec>{});
  if (!parsed) return io.usage(parsed.error().message());
  if (parsed->help) {
    io.out << Usage();
    return kExitOk;
  }
  if (parsed->positional.size() != 1 || parsed->positional[0].empty()) return io.usage("keygen takes one PREFIX");
  const std::string& prefix = parsed->positional[0];
  if (auto s = GenerateKeyPair(prefix); !s) return io.failure(s.error());
  io.out << fmt::format("wrote {0}.key (private: keep it secret) and {0}.pub\n", prefix);
  return kExitOk;
}

int Release(std::span<const std::string> args, const Context& ctx, Io& io) {
  auto p = ParseArgs(args, kReleaseFlags);
  if (!p) return io.usage(p.error().message());
  if (p->help) {
    io.out << Usage();
    return kExitOk;
  }
  for (const char* required : {"store", "key", "version", "executable"})
    if (!p->Has(required)) return io.usage(fmt::format("release needs --{}", required));
  if (p->positional.size() != 1) return io.usage("release takes one GAME_DIR");

  ReleaseOptions o;
  o.store = p->Get("store");
  o.key_file = p->Get("key");
  o.version = p->Get("version");
  o.executable = p->Get("executable");
  o.channel = p->Get("channel", "live");
  o.arguments = p->All("arg");
  o.account_url = p->Get("account-url");
  o.notes_file = p->Get("notes");
  o.build = p->Get("build");
  o.published = p->Get("published");
  o.launcher_file = p->Get("launcher");
  o.launcher_version = p->Get("launcher-version");
  o.force = p->Has("force");
  o.game_dir = p->positional[0];
  int64_t n = 0;
  if (p->Has("level")) {
    if (!ParseInt(p->Get("level"), &n) || n < 1 || n > 22) return io.usage("--level takes a number from 1 to 22");
    o.level = static_cast<int>(n);
  }
  if (p->Has("chunk-size")) {
    if (!ParseSize(p->Get("chunk-size"), &n)) return io.usage("--chunk-size takes a byte count (65536, 64K, 1M)");
    o.chunk_size = n;
  }
  if (p->Has("threads")) {
    if (!ParseInt(p->Get("threads"), &n) || n < 1 || n > 1024) return io.usage("--threads takes a number from 1");
    o.threads = static_cast<int>(n);
  }
  if (o.launcher_file.empty() != o.launcher_version.empty())
    return io.usage("--launcher and --launcher-version go together");

  ProgressLine progress;
  auto r = PublishRelease(o, ctx, &progress);
  if (!r && IsCancellation(r.error()))
    return io.failure(Errorf("interrupted: the descriptor of channel {} was not changed", Quote(o.channel)));
  if (!r) return io.failure(r.error());
  const ChunkTotals& t = r->totals;
  io.out << fmt::format("published version {} on channel {} at {}\n", Quote(r->channel.Version),
                        Quote(r->channel.Channel), r->channel.Published.Format());
  io.out << fmt::format("  files     {}, {}\n", r->files, MB(r->bytes));
  io.out << fmt::format("  chunks    {} distinct ({} in the manifest): {} new, {} reused{}\n", r->distinct_chunks,
                        r->chunks, t.written, t.reused,
                        t.repaired ? fmt::format(" ({} damaged objects replaced)", t.repaired) : "");
  double ratio = t.stored_bytes > 0 ? static_cast<double>(t.content_bytes) / static_cast<double>(t.stored_bytes) : 1;
  io.out << fmt::format("  stored    {} written now; {} for the whole release, compression ratio {:.2f}\n",
                        MB(t.written_bytes), MB(t.stored_bytes), ratio);
  io.out << fmt::format("  manifest  {}\n", ManifestKey(r->channel.Manifest.SHA256));
  return kExitOk;
}

int Verify(std::span<const std::string> args, const Context& ctx, Io& io) {
  auto p = ParseArgs(args, kVerifyFlags);
  if (!p) return io.usage(p.error().message());
  if (p->help) {
    io.out << Usage();
    return kExitOk;
  }
  for (const char* required : {"store", "pub"})
    if (!p->Has(required)) return io.usage(fmt::format("verify needs --{}", required));
  if (!p->positional.empty()) return io.usage("verify takes no positional argument");
  VerifyOptions o;
  o.store = p->Get("store");
  o.pub_file = p->Get("pub");
  o.channel = p->Get("channel", "live");
  int64_t n = 0;
  if (p->Has("threads")) {
    if (!ParseInt(p->Get("threads"), &n) || n < 1 || n > 1024) return io.usage("--threads takes a number from 1");
    o.threads = static_cast<int>(n);
  }
  if (!ValidChannelName(o.channel)) return io.usage("--channel: use letters, digits, \".\", \"_\" and \"-\"");

  ProgressLine progress;
  auto r = VerifyStore(o, ctx, &progress);
  if (!r) return io.failure(r.error());
  for (const std::string& problem : r->problems) io.err << "problem: " << problem << "\n";
  if (!r->problems.empty()) {
    io.err << fmt::format("{}: {} problem{} in channel {} of {}\n", kTool, r->problems.size(),
                          r->problems.size() == 1 ? "" : "s", Quote(o.channel), o.store);
    return kExitFailure;
  }
  io.out << fmt::format("channel {} verified: version {}, {} files, {} chunks ({}) intact\n", Quote(o.channel),
                        Quote(r->channel.Version), r->files, r->chunks, MB(r->bytes));
  return kExitOk;
}

}  // namespace

int RunPublish(std::span<const std::string> args, const Context& ctx, std::ostream& out, std::ostream& err) {
  Io io{out, err};
  if (args.empty()) return io.usage("a command is required");
  const std::string& cmd = args[0];
  auto rest = args.subspan(1);
  if (cmd == "keygen") return Keygen(rest, io);
  if (cmd == "release") return Release(rest, ctx, io);
  if (cmd == "verify") return Verify(rest, ctx, io);
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    out << Usage();
    return kExitOk;
  }
  return io.usage(fmt::format("unknown command {}", Quote(cmd)));
}

}  // namespace et
