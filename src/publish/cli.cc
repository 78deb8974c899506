#include "publish/cli.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/compress.h"
#include "base/human.h"
#include "base/parallel.h"
#include "patch/store.h"
#include "publish/check.h"
#include "publish/documents.h"
#include "publish/inspect.h"
#include "publish/keys.h"
#include "publish/prune.h"
#include "publish/release.h"
#include "publish/serve.h"

namespace publish {
namespace {

constexpr std::string_view kUsage = R"(usage: rodizudizi-publish COMMAND [options]

commands:
  keygen  -out FILE
      Writes a new Ed25519 signing key to FILE (64 hex digits, mode 0600; never over an
      existing file) and prints its public key as 64 hex digits.
  release -store DIR -from GAMEDIR -version V -launch PATH [-self FILE] [-key FILE]
          [-channel NAME] [-commit TEXT] [-expiry-days N] [-avg-chunk SIZE]
          [-min-chunk SIZE] [-max-chunk SIZE] [-compress LEVEL] [-drop-raw] [-threads N]
          [-dry-run]
      Publishes the files below GAMEDIR as version V into the store and points the channel
      (default "stable") at it. PATH is the program to start, relative to GAMEDIR. -self adds
      FILE as the launcher executable "RoDizudizi.exe"; -key signs the manifest and the
      channel pointer, whose signature holds for -expiry-days (default 30, at most 3650).
      Chunks average 256K (minimum 64K, maximum 1M); -avg-chunk alone sets the minimum to a
      quarter and the maximum to four times the average. Each chunk that zstd at -compress
      LEVEL (default 3; 1 to 19, 0 for none) makes at least a tenth smaller is also stored
      compressed, beside its raw object, and launchers download that copy; -drop-raw leaves
      out the raw objects of such chunks (launchers older than compressed objects then cannot
      install the release). -dry-run writes nothing and shows what would be published and
      what the patch from the channel's version costs.
  promote -store DIR -channel NAME -version V [-key FILE] [-expiry-days N]
      Points a channel at a version that is already published, with a new pointer signed
      by -key (required once the channel is signed). Promoting the current version again
      renews the pointer's signature before it expires.
  check   -store DIR [-channel NAME] [-pubkey HEX] [-threads N]
      Checks the store as a launcher reads it: every channel (or one), its pointer's members
      and expiry, the pointer's and the manifest's signatures (with -pubkey) and every
      chunk object. Lists each problem; exit 1 if any.
  list    -store DIR
      Lists the published versions, oldest first (creation time, files, size, signed or not,
      the channels that point at each), then every channel and the version it points to.
  diff    -store DIR -from V1 -to V2
      Shows what updating from V1 to V2 changes: files added, removed and changed, the chunks
      V1 lacks, and the bytes a player on V1 downloads.
  prune   -store DIR -keep N [-keep-versions V1,V2,...] [-grace-hours H] [-dry-run]
      Keeps what the channels point to, the N newest versions, the versions named and those
      younger than H hours (default 48); deletes the other manifests and their signatures, then
      the chunk objects no kept version uses that are older than H hours. -dry-run only says
      what would go and how many bytes that frees.
  serve   -store DIR [-listen HOST:PORT]
      Serves the store over HTTP, with byte ranges, until interrupted. Listens on
      127.0.0.1:8080 unless told; port 0 picks a free port. Prints the address.

Options take one or two dashes and their value as the next argument or after "=".
V is made of letters, digits, ".", "_", "+" and "-", and holds no "..".
SIZE takes a K, M or G suffix. Exit codes: 0 success, 1 failure, 2 bad usage.
)";

struct usageError {
  std::string message;
};

// Options of one command: name -> value.
using optionMap = std::map<std::string, std::string, std::less<>>;

// Options in flags take no value: present, they read "true".
std::expected<optionMap, usageError> parseOptions(const std::vector<std::string>& args,
                                                  const std::set<std::string_view>& known,
                                                  const std::set<std::string_view>& flags = {}) {
  optionMap opts;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      return std::unexpected(usageError{fmt::format("unexpected argument {}", base::Q(a))});
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string name(a.substr(0, a.find('=')));
    if (flags.contains(name)) {
      if (a.find('=') != std::string_view::npos) {
        return std::unexpected(usageError{fmt::format("option -{} takes no value", name)});
      }
      opts[name] = "true";
      continue;
    }
    if (!known.contains(name)) {
      return std::unexpected(usageError{fmt::format("unknown option -{}", name)});
    }
    std::string value;
    if (a.find('=') != std::string_view::npos) {
      value = a.substr(a.find('=') + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected(usageError{fmt::format("option -{} needs a value", name)});
    }
    opts[name] = value;
  }
  return opts;
}

std::expected<void, usageError> require(const optionMap& opts,
                                        std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!opts.contains(n)) return std::unexpected(usageError{fmt::format("-{} is required", n)});
  }
  return {};
}

std::string get(const optionMap& opts, std::string_view name, std::string_view fallback = {}) {
  auto it = opts.find(name);
  return it == opts.end() ? std::string(fallback) : it->second;
}

int defaultThreads() { return std::min(base::HardwareThreads(), 8); }

std::expected<ChunkSizes, usageError> sizesOption(const optionMap& opts) {
  ChunkSizes s;
  auto take = [&](std::string_view name, int64_t& field) -> std::expected<void, usageError> {
    if (!opts.contains(name)) return {};
    auto v = ParseSize(get(opts, name));
    if (!v) return std::unexpected(usageError{fmt::format("-{}: {}", name, v.error())});
    field = *v;
    return {};
  };
  if (auto r = take("avg-chunk", s.avg); !r) return std::unexpected(r.error());
  if (opts.contains("avg-chunk")) {
    s.min = s.avg / 4;
    s.max = s.avg * 4;
  }
  if (auto r = take("min-chunk", s.min); !r) return std::unexpected(r.error());
  if (auto r = take("max-chunk", s.max); !r) return std::unexpected(r.error());
  if (auto c = MakeChunker(s); !c) return std::unexpected(usageError{c.error().message});
  return s;
}

// A whole number from min to max given as -name, or fallback when it is not given.
std::expected<int, usageError> countOption(const optionMap& opts, std::string_view name, int min,
                                           int max, int fallback) {
  if (!opts.contains(name)) return fallback;
  const std::string v = get(opts, name);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) {
    return std::unexpected(
        usageError{fmt::format("-{} {} is not a count from {} to {}", name, v, min, max)});
  }
  return n;
}

std::expected<int, usageError> threadsOption(const optionMap& opts) {
  return countOption(opts, "threads", 1, 256, defaultThreads());
}

std::expected<int, usageError> expiryOption(const optionMap& opts) {
  return countOption(opts, "expiry-days", 1, kMaxExpiryDays, kDefaultExpiryDays);
}

// "sequence 4, signed until 2027-01-31T12:00:00Z" or "sequence 4, unsigned".
std::string pointerNote(const PointerSummary& p) {
  return p.signedNow ? fmt::format("sequence {}, signed until {}", p.sequence, p.expires)
                     : fmt::format("sequence {}, unsigned", p.sequence);
}

std::string utcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  if (const std::tm* p = std::gmtime(&t)) tm = *p;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct console {
  std::ostream& out;
  std::ostream& err;
  bool errTerminal = false;
};

// A release's progress on a terminal: one line, "hashed 1.2 GB of 3.4 GB (35%), 120 of 340
// files", redrawn at most ten times a second from whichever thread has news.
class progressLine {
 public:
  explicit progressLine(std::ostream& err) : err_(err) {}

  void Start(int64_t files, int64_t bytes) {
    std::lock_guard g(mu_);
    files_ = files;
    bytes_ = bytes;
    drawLocked();
  }
  void Hashed(int64_t bytes) {
    hashed_.fetch_add(bytes, std::memory_order_relaxed);
    draw();
  }
  void FileDone() {
    done_.fetch_add(1, std::memory_order_relaxed);
    draw();
  }
  // The last state, and the line ended so that the summary starts on a line of its own.
  void Finish() {
    std::lock_guard g(mu_);
    drawLocked();
    err_ << "\n" << std::flush;
  }

 private:
  void draw() {
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g.owns_lock()) return;  // another thread is drawing this moment
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawLocked();
  }
  void drawLocked() {
    const int64_t hashed = std::min(hashed_.load(std::memory_order_relaxed), bytes_);
    const int percent = bytes_ > 0 ? static_cast<int>(hashed * 100 / bytes_) : 100;
    // "\r" back to the line's start, ESC [K clears what a longer earlier line left.
    err_ << fmt::format("\rhashed {} of {} ({}%), {} of {} files\x1b[K", base::human(hashed),
                        base::human(bytes_), percent, done_.load(std::memory_order_relaxed), files_)
         << std::flush;
  }

  std::ostream& err_;
  std::mutex mu_;  // guards drawing and the members below
  int64_t files_ = 0, bytes_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::atomic<int64_t> hashed_{0};
  std::atomic<int64_t> done_{0};
};

int failed(const console& io, const base::Error& e) {
  io.err << "error: " << e.message << "\n";
  return kExitFailure;
}

std::expected<int, usageError> keygen(const std::vector<std::string>& args, const console& io) {
  auto opts = parseOptions(args, {"out"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"out"}); !r) return std::unexpected(r.error());
  auto pub = NewKeyFile(get(*opts, "out"));
  if (!pub) return failed(io, pub.error());
  io.err << "wrote a new private key to " << get(*opts, "out") << "; keep it secret\n";
  io.out << *pub << "\n";
  return kExitOk;
}

// The lines that describe a patch, as diff and release -dry-run print them.
void printPatch(std::ostream& out, std::string_view from, std::string_view to,
                const PatchCost& cost) {
  out << fmt::format("{} -> {}: {} added, {} removed, {} changed, {} unchanged\n", from, to,
                     cost.added.size(), cost.removed.size(), cost.changed.size(), cost.unchanged);
  for (const auto& [what, paths] :
       {std::pair{"added  ", &cost.added}, std::pair{"removed", &cost.removed},
        std::pair{"changed", &cost.changed}}) {
    for (const std::string& p : *paths) out << fmt::format("  {} {}\n", what, p);
  }
  out << fmt::format("{} new chunk{}; a player on {} downloads {} ({} bytes)", cost.newChunks,
                     cost.newChunks == 1 ? "" : "s", from, base::human(cost.downloadBytes),
                     cost.downloadBytes);
  if (cost.compressedDownloadBytes) {
    out << fmt::format(", {} compressed", base::human(*cost.compressedDownloadBytes));
  }
  out << "\n";
}

std::expected<int, usageError> release(const std::vector<std::string>& args, const console& io) {
  auto opts =
      parseOptions(args,
                   {"store", "from", "version", "launch", "self", "key", "channel", "commit",
                    "expiry-days", "avg-chunk", "min-chunk", "max-chunk", "threads", "compress"},
                   {"dry-run", "drop-raw"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"store", "from", "version", "launch"}); !r) {
    return std::unexpected(r.error());
  }
  auto sizes = sizesOption(*opts);
  if (!sizes) return std::unexpected(sizes.error());
  auto threads = threadsOption(*opts);
  if (!threads) return std::unexpected(threads.error());
  auto expiry = expiryOption(*opts);
  if (!expiry) return std::unexpected(expiry.error());
  auto level =
      countOption(*opts, "compress", 0, base::kMaxCompressLevel, base::kDefaultCompressLevel);
  if (!level) return std::unexpected(level.error());
  if (opts->contains("drop-raw") && *level == 0) {
    return std::unexpected(usageError{"-drop-raw needs compressed objects (-compress 0 is given)"});
  }

  ReleaseOptions o;
  o.expiryDays = *expiry;
  o.compressLevel = *level;
  o.dropRaw = opts->contains("drop-raw");
  o.store = get(*opts, "store");
  o.from = get(*opts, "from");
  o.version = get(*opts, "version");
  o.launch = get(*opts, "launch");
  o.self = get(*opts, "self");
  o.channel = get(*opts, "channel", kDefaultChannel);
  o.commit = get(*opts, "commit");
  o.created = utcNow();
  o.sizes = *sizes;
  o.threads = *threads;
  if (opts->contains("key")) {
    auto key = ReadKeyFile(get(*opts, "key"));
    if (!key) return failed(io, key.error());
    o.privateKey = std::move(*key);
  }
  int64_t done = 0;
  progressLine line(io.err);
  if (io.errTerminal) {
    o.started = [&](int64_t files, int64_t bytes) { line.Start(files, bytes); };
    o.chunkHashed = [&](int64_t bytes) { line.Hashed(bytes); };
    o.fileDone = [&](const patch::File&, int64_t) { line.FileDone(); };
  } else {
    o.fileDone = [&](const patch::File& f, int64_t newChunks) {
      ++done;
      io.err << fmt::format("[{}] {}  {}, {} chunks, {} new\n", done, f.Path, base::human(f.Size),
                            f.Chunks.size(), newChunks)
             << std::flush;
    };
  }
  o.dryRun = opts->contains("dry-run");
  auto sum = Release(o);
  if (io.errTerminal) line.Finish();
  if (!sum) return failed(io, sum.error());
  const ScanStats& s = sum->stats;
  // "; 812 compressed (310 MB)" when compressed objects were written.
  const std::string zNote =
      s.compressedChunks == 0
          ? ""
          : fmt::format("; {} compressed ({})", s.compressedChunks, base::human(s.compressedBytes));
  if (o.dryRun) {
    io.out << fmt::format(
        "would publish {}: {} files, {}; {} chunks: {} new ({} to write), {} "
        "reused{}\n",
        o.version, s.files, base::human(s.bytes), s.chunks, s.newChunks, base::human(s.newBytes),
        s.reusedChunks, zNote);
    const std::string from = sum->previous.empty()
                                 ? fmt::format("nothing (channel {} has no version)", o.channel)
                                 : sum->previous;
    printPatch(io.out, from, o.version, sum->patch);
    return kExitOk;
  }
  io.out << fmt::format("{} {}: {} files, {}; {} chunks: {} new ({} written), {} reused{}\n",
                        sum->existed ? "republished" : "published", o.version, s.files,
                        base::human(s.bytes), s.chunks, s.newChunks, base::human(s.newBytes),
                        s.reusedChunks, zNote);
  io.out << fmt::format("manifest {} sha256 {}{}\n", sum->manifestKey, sum->sha256,
                        sum->signedNow ? ", signed" : "");
  io.out << fmt::format("channel {} -> {} ({})\n", o.channel, o.version, pointerNote(sum->pointer));
  return kExitOk;
}

std::expected<int, usageError> promote(const std::vector<std::string>& args, const console& io) {
  auto opts = parseOptions(args, {"store", "channel", "version", "key", "expiry-days"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"store", "channel", "version"}); !r) {
    return std::unexpected(r.error());
  }
  auto expiry = expiryOption(*opts);
  if (!expiry) return std::unexpected(expiry.error());
  PointerOptions po;
  po.expiryDays = *expiry;
  if (opts->contains("key")) {
    auto key = ReadKeyFile(get(*opts, "key"));
    if (!key) return failed(io, key.error());
    po.privateKey = std::move(*key);
  }
  const std::string channel = get(*opts, "channel");
  const std::string version = get(*opts, "version");
  auto p = Promote(get(*opts, "store"), channel, version, po);
  if (!p) return failed(io, p.error());
  io.out << fmt::format("channel {} -> {} (manifest sha256 {}; {})\n", channel, version, p->sha256,
                        pointerNote(*p));
  return kExitOk;
}

std::expected<int, usageError> check(const std::vector<std::string>& args, const console& io) {
  auto opts = parseOptions(args, {"store", "channel", "pubkey", "threads"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"store"}); !r) return std::unexpected(r.error());
  auto threads = threadsOption(*opts);
  if (!threads) return std::unexpected(threads.error());
  CheckOptions o{get(*opts, "store"), get(*opts, "channel"), "", *threads};
  if (opts->contains("pubkey")) {
    auto key = ParsePublicKey(get(*opts, "pubkey"));
    if (!key) return std::unexpected(usageError{key.error().message});
    o.publicKey = std::move(*key);
  }
  auto report = Check(o);
  if (!report) return failed(io, report.error());
  for (const std::string& p : report->problems) io.err << "problem: " << p << "\n";
  const std::string counts = fmt::format("{} channel{}, {} manifest{}, {} chunk object{}",
                                         report->channels, report->channels == 1 ? "" : "s",
                                         report->manifests, report->manifests == 1 ? "" : "s",
                                         report->objects, report->objects == 1 ? "" : "s");
  if (!report->problems.empty()) {
    io.out << fmt::format("{} problem{} found ({} checked)\n", report->problems.size(),
                          report->problems.size() == 1 ? "" : "s", counts);
    return kExitFailure;
  }
  io.out << fmt::format("store is consistent ({} checked{})\n", counts,
                        o.publicKey.empty() ? "" : ", signatures verified");
  return kExitOk;
}

std::expected<int, usageError> list(const std::vector<std::string>& args, const console& io) {
  auto opts = parseOptions(args, {"store"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"store"}); !r) return std::unexpected(r.error());
  auto listing = ListStore(get(*opts, "store"));
  if (!listing) return failed(io, listing.error());
  for (const VersionInfo& v : listing->versions) {
    std::string line =
        v.problem.empty()
            ? fmt::format("{}  created {}  {} file{}, {}  {}", v.version, v.created, v.files,
                          v.files == 1 ? "" : "s", base::human(v.bytes),
                          v.signedNow ? "signed" : "unsigned")
            : fmt::format("{}  created {}  unreadable: {}", v.version, v.created, v.problem);
    if (!v.channels.empty()) line += fmt::format("  <- {}", fmt::join(v.channels, ", "));
    io.out << line << "\n";
  }
  for (const ChannelInfo& c : listing->channels) {
    io.out << (c.problem.empty() ? fmt::format("channel {} -> {}, {}\n", c.name, c.version,
                                               c.signedNow ? "signed" : "unsigned")
                                 : fmt::format("channel {}: unreadable: {}\n", c.name, c.problem));
  }
  if (listing->versions.empty() && listing->channels.empty()) io.out << "the store is empty\n";
  return kExitOk;
}

std::expected<int, usageError> diff(const std::vector<std::string>& args, const console& io) {
  auto opts = parseOptions(args, {"store", "from", "to"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"store", "from", "to"}); !r) return std::unexpected(r.error());
  const std::string store = get(*opts, "store");
  auto from = ReadRelease(store, get(*opts, "from"));
  if (!from) return failed(io, from.error());
  auto to = ReadRelease(store, get(*opts, "to"));
  if (!to) return failed(io, to.error());
  printPatch(io.out, from->Version, to->Version, DiffReleases(*from, *to));
  return kExitOk;
}

std::expected<int, usageError> prune(const std::vector<std::string>& args, const console& io) {
  auto opts = parseOptions(args, {"store", "keep", "keep-versions", "grace-hours"}, {"dry-run"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"store", "keep"}); !r) return std::unexpected(r.error());
  auto keep = countOption(*opts, "keep", 0, 1000000, 0);
  if (!keep) return std::unexpected(keep.error());
  constexpr int kMaxGraceHours = 24 * 3650;
  auto grace = countOption(*opts, "grace-hours", 0, kMaxGraceHours,
                           static_cast<int>(kDefaultPruneGrace.count()));
  if (!grace) return std::unexpected(grace.error());
  PruneOptions o;
  o.store = get(*opts, "store");
  o.keepNewest = *keep;
  o.grace = std::chrono::hours(*grace);
  o.dryRun = opts->contains("dry-run");
  const std::string named = get(*opts, "keep-versions");
  for (size_t start = 0; start < named.size();) {
    const size_t comma = std::min(named.find(',', start), named.size());
    const std::string v = named.substr(start, comma - start);
    if (base::Status st = patch::CheckStoreName("version", v); !st) {
      return std::unexpected(usageError{fmt::format("-keep-versions: {}", st.error().message)});
    }
    o.keepVersions.push_back(v);
    start = comma + 1;
  }
  auto sum = Prune(o);
  if (!sum) return failed(io, sum.error());
  const auto versions = [](const std::vector<std::string>& v) {
    return v.empty() ? std::string("none") : fmt::format("{}", fmt::join(v, ", "));
  };
  io.out << fmt::format("kept {} version{}: {}\n", sum->kept.size(),
                        sum->kept.size() == 1 ? "" : "s", versions(sum->kept));
  io.out << fmt::format("{} {} version{}: {}\n", o.dryRun ? "would delete" : "deleted",
                        sum->removed.size(), sum->removed.size() == 1 ? "" : "s",
                        versions(sum->removed));
  io.out << fmt::format(
      "{} {} chunk object{}; kept {} that kept versions use and {} unused younger than {} "
      "hour{}; {} {}\n",
      o.dryRun ? "would delete" : "deleted", sum->objectsRemoved,
      sum->objectsRemoved == 1 ? "" : "s", sum->objectsKept, sum->youngObjects, *grace,
      *grace == 1 ? "" : "s", o.dryRun ? "would free" : "freed", base::human(sum->bytesFreed));
  return kExitOk;
}

std::expected<int, usageError> serve(const std::vector<std::string>& args, const console& io,
                                     const base::Context& stop) {
  auto opts = parseOptions(args, {"store", "listen"});
  if (!opts) return std::unexpected(opts.error());
  if (auto r = require(*opts, {"store"}); !r) return std::unexpected(r.error());
  ServeOptions o;
  o.store = get(*opts, "store");
  o.listen = get(*opts, "listen", kDefaultListen);
  if (auto a = ParseListen(o.listen); !a) return std::unexpected(usageError{a.error().message});
  std::mutex mu;  // the server logs from its worker threads
  o.listening = [&](const std::string& address) {
    std::lock_guard g(mu);
    io.out << "serving " << o.store << " on http://" << address << "/\n" << std::flush;
  };
  o.log = [&](const std::string& line) {
    std::lock_guard g(mu);
    io.err << line << "\n" << std::flush;
  };
  if (base::Status st = Serve(o, stop); !st) return failed(io, st.error());
  return kExitOk;
}

}  // namespace

base::Result<int64_t> ParseSize(std::string_view text) {
  int64_t mult = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        mult = kKiB;
        break;
      case 'M':
      case 'm':
        mult = kMiB;
        break;
      case 'G':
      case 'g':
        mult = 1024 * kMiB;
        break;
      default:
        break;
    }
    if (mult != 1) digits.remove_suffix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0 ||
      n > (int64_t{1} << 40) / mult) {
    return base::Fail("size {} is not a byte count (such as 65536, 64K or 1M)", base::Q(text));
  }
  return n * mult;
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const base::Context& stop, bool errTerminal) {
  const console io{out, err, errTerminal};
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string& cmd = args[0];
  std::expected<int, usageError> r;
  if (cmd == "keygen") {
    r = keygen(args, io);
  } else if (cmd == "release") {
    r = release(args, io);
  } else if (cmd == "promote") {
    r = promote(args, io);
  } else if (cmd == "check") {
    r = check(args, io);
  } else if (cmd == "list") {
    r = list(args, io);
  } else if (cmd == "diff") {
    r = diff(args, io);
  } else if (cmd == "prune") {
    r = prune(args, io);
  } else if (cmd == "serve") {
    r = serve(args, io, stop);
  } else if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
    out << kUsage;
    return kExitOk;
  } else {
    r = std::unexpected(usageError{fmt::format("unknown command {}", base::Q(cmd))});
  }
  if (!r) {
    err << "rodizudizi-publish: " << r.error().message << "\n\n" << kUsage;
    return kExitUsage;
  }
  return *r;
}

}  // namespace publish
