/*
 * Turns the arguments of the publishing tool into calls on the publish library and prints what
 * they return. RunCommand builds the table of commands, lets the base option parser choose and
 * check one, and maps the outcome to an exit code. Each command function fills an options struct
 * from the parsed values, calls one or two library functions and formats the summary. Bad usage
 * travels back as a usageError and ends with the usage listing, while a failed operation is
 * printed by failed and returned as an ordinary exit code. Errors and progress go to err and
 * results to out, so output can be piped. The command closures hold references to the console and
 * the stop context, which must therefore outlive the table.
 */
#include "publish/cli.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/compress.h"
#include "base/human.h"
#include "base/option_parser.h"
#include "base/parallel.h"
#include "patch/store.h"
#include "publish/check.h"
#include "publish/delegate.h"
#include "publish/documents.h"
#include "publish/inspect.h"
#include "publish/keys.h"
#include "publish/prune.h"
#include "publish/release.h"
#include "publish/serve.h"

namespace publish {
namespace {

using usageError = base::usageFault;

// The descriptions under the commands' synopses in the usage listing.
constexpr std::string_view kKeygenAbout =
    R"(Writes a new Ed25519 signing key to FILE (64 hex digits, mode 0600; never over an
existing file) and prints its public key as 64 hex digits.
)";
// This text is a format string: the braces take the default channel's name when the table is
// built, so a literal brace added here must be doubled.
constexpr std::string_view kReleaseAbout =
    R"(Publishes the files below GAMEDIR as version V into the store and points the channel
(default "{}") at it. PATH is the program to start, relative to GAMEDIR. -self adds
FILE as the launcher executable "RoDizudizi.exe"; -key signs the manifest and the
channel pointer, whose signature holds for -expiry-days (default 30, at most 3650).
Chunks average 256K (minimum 64K, maximum 1M); -avg-chunk alone sets the minimum to a
quarter and the maximum to four times the average. Each chunk that zstd at -compress
LEVEL (default 19; 1 to 19, 0 for none; levels above 3 only where level 3 finds it
worth it) makes at least a tenth smaller is stored compressed only, as launchers
download that copy; -keep-raw stores its raw object too, for launchers older than
compressed objects (-drop-raw, once needed for the default, changes nothing). Each file
that the channel's last two releases (or those -delta-from names; none for no patches)
have with other content also gets a binary patch from each, offered where it is smaller
than the chunks it replaces; a file of several chunks that compress also gets one from
nothing, for installs without an older copy. -dry-run writes nothing and shows what would be published
and what the patch from the channel's version costs.
)";
constexpr std::string_view kPromoteAbout =
    R"(Points a channel at a version that is already published, with a new pointer signed
by -key (required once the channel is signed). Promoting the current version again
renews the pointer's signature before it expires.
)";
// Also a format string, filled with the default number of days a delegation holds. The texts
// without a placeholder are copied as they are.
constexpr std::string_view kDelegateAbout =
    R"(Writes the store's next key delegation, signed by the root key: from then on only
the release keys named (and the root) may sign pointers and manifests, and every key
the previous delegation named is revoked. It holds for -expiry-days (default {}).
)";
constexpr std::string_view kRotateRootAbout =
    R"(Hands the root role from key file OLD to key file NEW with a root statement signed by
both, and signs the delegation in force again with NEW.
)";
constexpr std::string_view kCheckAbout =
    R"(Checks the store as a launcher reads it: the trust files under keys/ (from the root
key -pubkey when given), every channel (or one), its pointer's members and expiry,
the pointer's and the manifest's signatures (with -pubkey: by the root or a delegated
key) and every chunk object. Lists each problem; exit 1 if any.
)";
constexpr std::string_view kListAbout =
    R"(Lists the published versions, oldest first (creation time, files, size, signed or not,
the channels that point at each), then every channel and the version it points to.
)";
constexpr std::string_view kDiffAbout =
    R"(Shows what updating from V1 to V2 changes: files added, removed and changed, the chunks
V1 lacks, and the bytes a player on V1 downloads.
)";
constexpr std::string_view kPruneAbout =
    R"(Keeps what the channels point to, the N newest versions, the versions named and those
younger than H hours (default 48); deletes the other manifests and their signatures, then
the chunk objects no kept version uses that are older than H hours. -dry-run only says
what would go and how many bytes that frees.
)";
constexpr std::string_view kServeAbout =
    R"(Serves the store over HTTP, with byte ranges, until interrupted. Listens on
127.0.0.1:8080 unless told; port 0 picks a free port. Prints the address.
)";
constexpr std::string_view kNotes =
    R"(Options take one or two dashes and their value as the next argument or after "=".
V is made of letters, digits, ".", "_", "+" and "-", and holds no "..".
SIZE takes a K, M or G suffix. Exit codes: 0 success, 1 failure, 2 bad usage.
)";

// Ten years of 365 days, 87600 hours, which fits easily in the int that count returns.
constexpr int kMaxGraceHours = 24 * 3650;

// At most 8 threads unless -threads asks for more: a machine with 16 gets 8, one with 4 gets 4.
int defaultThreads() { return std::min(base::HardwareThreads(), 8); }

// A text option as a command's synopsis shows it: "-key FILE".
base::option textArg(std::string name, std::string value) {
  return base::textOption(std::move(name)).placeholder(std::move(value));
}

// Builds a whole-number option with its range and default. The bounds matter beyond checking
// input, because count narrows the value to int; a new option read through count must keep its
// maximum within that type.
base::option countArg(std::string name, std::string value, int64_t min, int64_t max,
                      int64_t fallback) {
  return base::countOption(std::move(name), min, max)
      .placeholder(std::move(value))
      .byDefault(fallback);
}

// Works out the chunk sizes and has MakeChunker judge them. -avg-chunk 1M gives 256K, 1M and 4M.
// With the average alone, the limits of 64 bytes and 64M leave powers of two from 256 bytes to
// 16M; beyond that the minimum or maximum must be given too, as 32M would derive a maximum of
// 128M.
std::expected<ChunkSizes, usageError> sizesOption(const base::optionValues& v) {
  ChunkSizes s;
  if (v.given("avg-chunk")) {
    s.avg = v.number("avg-chunk");
    s.min = s.avg / 4;
    // An average past the largest chunk is refused below; four times it might not fit.
    s.max = s.avg <= kLargestChunk ? s.avg * 4 : s.avg;
  }
  // Explicit bounds are applied after the derived ones, so they win wherever they stand on the
  // command line.
  if (v.given("min-chunk")) s.min = v.number("min-chunk");
  if (v.given("max-chunk")) s.max = v.number("max-chunk");
  // The cutter is built only for its checks and then dropped. Doing it here makes bad sizes a
  // usage error with exit code 2, before the release has started.
  if (auto c = MakeChunker(s); !c) return std::unexpected(usageError{c.error().message});
  return s;
}

// A count option's value; its bounds keep it within int.
int count(const base::optionValues& v, std::string_view name) {
  return static_cast<int>(v.number(name));
}

// A comma-separated list of versions; empty when the option is not given.
std::expected<std::vector<std::string>, usageError> versionsOption(const base::optionValues& v,
                                                                   std::string_view name) {
  // Every item is checked, empty ones too: "1.0,,2.0" is a typo, not two versions.
  std::vector<std::string> out;
  const std::string& named = v.text(name);
  // Past the last comma find returns npos, which min turns into the text's length, so the last
  // item needs no special case. For "1.0,2.0" the items end at 3 and 7 and start moves from 0 to 4
  // to 8, which ends the loop.
  for (size_t start = 0; start < named.size();) {
    const size_t comma = std::min(named.find(',', start), named.size());
    std::string version = named.substr(start, comma - start);
    // The same name rule that the store uses, applied early so that the message can name the
    // option at fault.
    if (base::Status st = patch::CheckStoreName("version", version); !st) {
      return std::unexpected(usageError{fmt::format("-{}: {}", name, st.error().message)});
    }
    out.push_back(std::move(version));
    start = comma + 1;
  }
  return out;
}

// "sequence 4, signed until 2027-01-31T12:00:00Z" or "sequence 4, unsigned".
std::string pointerNote(const PointerSummary& p) {
  return p.signedNow ? fmt::format("sequence {}, signed until {}", p.sequence, p.expires)
                     : fmt::format("sequence {}, unsigned", p.sequence);
}

// The current time in UTC to the second, in the form 2027-01-31T12:00:00Z, which release records
// as the creation time.
std::string utcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime returns a pointer to storage that later calls may overwrite, so the fields are copied
  // at once. tm_year counts from 1900 and tm_mon from 0, hence the additions below.
  if (const std::tm* p = std::gmtime(&t)) tm = *p;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Where a command writes: results to out, errors, problems and progress to err. It holds
// references, so the streams must outlive it. errTerminal chooses between a line redrawn in place
// and plain lines that suit a log.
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

  // Sets the totals and draws at once, without waiting for the first bytes to be hashed. It leaves
  // last_ alone, so the next news is not held back by this drawing.
  void Start(int64_t files, int64_t bytes) {
    std::lock_guard g(mu_);
    files_ = files;
    bytes_ = bytes;
    drawLocked();
  }
  void Hashed(int64_t bytes) {
    // Counting comes before drawing and needs no lock, so bytes are never lost when draw gives up;
    // a later drawing shows them. Relaxed order is enough because the number guards no other data.
    hashed_.fetch_add(bytes, std::memory_order_relaxed);
    draw();
  }
  void FileDone() {
    done_.fetch_add(1, std::memory_order_relaxed);
    draw();
  }
  // The last state, and the line ended so that the summary starts on a line of its own.
  void Finish() {
    // Waits for the lock and ignores the time limit, unlike draw, since the last news may have
    // been skipped and the final figures must still appear.
    std::lock_guard g(mu_);
    drawLocked();
    err_ << "\n" << std::flush;
  }

 private:
  void draw() {
    // Hashing threads must not queue up behind terminal output, so a thread that finds the lock
    // taken goes straight back to work.
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g.owns_lock()) return;  // another thread is drawing this moment
    const auto now = std::chrono::steady_clock::now();
    // last_ moves only when a line is really drawn. Were it set on skipped calls too, steady news
    // would keep pushing the next drawing away.
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawLocked();
  }
  // The caller must hold mu_, which protects the totals and keeps two lines from mixing on the
  // terminal.
  void drawLocked() {
    // Caps the count at the announced total, so the line never shows more than 100%, even if more
    // bytes are hashed than Start was told of.
    const int64_t hashed = std::min(hashed_.load(std::memory_order_relaxed), bytes_);
    // A release with no bytes counts as complete, which also avoids dividing by zero. The division
    // rounds down: 1200 of 3400 gives 35, and 100 appears only once all the bytes are counted.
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
  // Both counters are atomic because worker threads raise them without holding mu_; the lock
  // covers only their display.
  std::atomic<int64_t> hashed_{0};
  std::atomic<int64_t> done_{0};
};

// Reports an operation that went wrong, as opposed to a badly typed command. The exit code comes
// back as a normal value, so RunCommand passes it on and does not print the usage listing.
int failed(const console& io, const base::Error& e) {
  io.err << "error: " << e.message << "\n";
  return kExitFailure;
}

std::expected<int, usageError> keygen(const base::optionValues& v, const console& io) {
  // The key file is written before anything is printed, so a public key on out means that its
  // private half is on disk.
  auto pub = NewKeyFile(v.text("out"));
  if (!pub) return failed(io, pub.error());
  io.err << "wrote a new private key to " << v.text("out") << "; keep it secret\n";
  // Only the public key goes to out, and the remark about the file goes to err, so a script can
  // capture the key by itself.
  io.out << *pub << "\n";
  return kExitOk;
}

// The lines that describe a patch, as diff and release -dry-run print them.
void printPatch(std::ostream& out, std::string_view from, std::string_view to,
                const PatchCost& cost) {
  // Takes its names as text, since for a dry run the from side may be a phrase such as "nothing
  // (channel stable has no version)" and not a version.
  out << fmt::format("{} -> {}: {} added, {} removed, {} changed, {} unchanged\n", from, to,
                     cost.added.size(), cost.removed.size(), cost.changed.size(), cost.unchanged);
  for (const auto& [what, paths] :
       {std::pair{"added  ", &cost.added}, std::pair{"removed", &cost.removed},
        std::pair{"changed", &cost.changed}}) {
    // The lists are reached through pointers, which spares copying them into the pairs. The padded
    // labels all have seven characters, so the paths line up.
    for (const std::string& p : *paths) out << fmt::format("  {} {}\n", what, p);
  }
  // The figures are what the launchers download: compressed objects where the store has them,
  // and patches in place of the chunks they replace.
  out << fmt::format("{} new chunk{}; a player on {} downloads {} ({} bytes)", cost.newChunks,
                     cost.newChunks == 1 ? "" : "s", from, base::human(cost.playerBytes),
                     cost.playerBytes);
  // patchBytes is part of playerBytes, so the share of chunks is what is left: 10 MB in all with 3
  // MB of patches means 7 MB of chunks.
  if (cost.patches > 0) {
    out << fmt::format(": {} patch{} ({}) and {} of chunks", cost.patches,
                       cost.patches == 1 ? "" : "es", base::human(cost.patchBytes),
                       base::human(cost.playerBytes - cost.patchBytes));
  }
  // The two figures differ when compression or patches change what is transferred; if they are
  // equal the extra clause would only repeat the number.
  if (cost.playerBytes != cost.downloadBytes) {
    out << fmt::format("; the new chunks hold {}", base::human(cost.downloadBytes));
  }
  out << fmt::format("\na fresh install of {} downloads {} ({} bytes)\n", to,
                     base::human(cost.installBytes), cost.installBytes);
}

// Checks the options first, then reads the key, then publishes, so a mistyped command ends before
// any file is touched. A dry run takes the same path through Release and differs only in the flag
// it passes and in the summary.
std::expected<int, usageError> release(const base::optionValues& v, const console& io) {
  auto sizes = sizesOption(v);
  if (!sizes) return std::unexpected(sizes.error());
  // -compress has a default above zero, so a zero here was asked for, and the two options cannot
  // both be met.
  if (v.flag("drop-raw") && v.number("compress") == 0) {
    return std::unexpected(usageError{"-drop-raw needs compressed objects (-compress 0 is given)"});
  }
  if (v.flag("drop-raw") && v.flag("keep-raw")) {
    return std::unexpected(usageError{"-drop-raw and -keep-raw contradict each other"});
  }

  ReleaseOptions o;
  o.expiryDays = count(v, "expiry-days");
  o.compressLevel = count(v, "compress");
  o.keepRaw = v.flag("keep-raw");
  // There are three cases. Without the option deltaFrom keeps its default, which lets Release
  // choose the bases; "none" sets an empty list, which means no patches; anything else is a list
  // of versions. Assigning an empty list when the option is absent would switch patches off.
  if (v.given("delta-from")) {
    // Only the whole text "none" is the keyword; in "none,1.0" it is read as a version name like
    // the other.
    auto from = v.text("delta-from") == "none" ? std::vector<std::string>{}
                                               : versionsOption(v, "delta-from");
    if (!from) return std::unexpected(from.error());
    o.deltaFrom = std::move(*from);
  }
  o.store = v.text("store");
  o.from = v.text("from");
  o.version = v.text("version");
  o.launch = v.text("launch");
  o.self = v.text("self");
  o.channel = v.text("channel");
  o.commit = v.text("commit");
  o.created = utcNow();
  o.sizes = *sizes;
  o.threads = count(v, "threads");
  if (v.given("key")) {
    auto key = ReadKeyFile(v.text("key"));
    // An unreadable key file ends the command with exit code 1. Going on without it would publish
    // an unsigned release although a signature was asked for.
    if (!key) return failed(io, key.error());
    o.privateKey = std::move(*key);
  }
  int64_t done = 0;
  // The callbacks below capture this line and the counter by reference, so both are declared here,
  // where they live until Release has returned.
  progressLine line(io.err);
  if (io.errTerminal) {
    o.started = [&](int64_t files, int64_t bytes) { line.Start(files, bytes); };
    o.chunkHashed = [&](int64_t bytes) { line.Hashed(bytes); };
    o.fileDone = [&](const patch::File&, int64_t) { line.FileDone(); };
  } else {
    // Without a terminal each finished file gets a line of its own that stays, with no carriage
    // returns or escape codes to litter a log.
    o.fileDone = [&](const patch::File& f, int64_t newChunks) {
      ++done;
      io.err << fmt::format("[{}] {}  {}, {} chunks, {} new\n", done, f.Path, base::human(f.Size),
                            f.Chunks.size(), newChunks)
             << std::flush;
    };
  }
  o.dryRun = v.flag("dry-run");
  auto sum = Release(o);
  // Ends the progress line before looking at the result, so that an error message as well as the
  // summary starts on a fresh line.
  if (io.errTerminal) line.Finish();
  if (!sum) return failed(io, sum.error());
  const ScanStats& s = sum->stats;
  // "; 812 compressed objects written (310 MB)" when compressed objects were written: store
  // bytes, not what a player downloads (printPatch says that).
  const std::string zNote =
      s.compressedChunks == 0
          ? ""
          : fmt::format("; {} compressed objects {} ({})", s.compressedChunks,
                        o.dryRun ? "to write" : "written", base::human(s.compressedBytes));
  // A dry run has written no manifest and moved no pointer, so this branch leaves before the lines
  // that report them.
  if (o.dryRun) {
    io.out << fmt::format(
        "would publish {}: {} files, {}; {} chunks: {} new ({} to write), {} "
        "reused{}\n",
        o.version, s.files, base::human(s.bytes), s.chunks, s.newChunks, base::human(s.newBytes),
        s.reusedChunks, zNote);
    // An empty previous means that the channel points at no version yet; the phrase then takes the
    // version's place in the lines of printPatch.
    const std::string from = sum->previous.empty()
                                 ? fmt::format("nothing (channel {} has no version)", o.channel)
                                 : sum->previous;
    printPatch(io.out, from, o.version, sum->patch);
    // Making patches takes minutes for large files; a dry run leaves them out.
    io.out << "patches are not made in a dry run: the downloads above count chunks only\n";
    return kExitOk;
  }
  io.out << fmt::format("{} {}: {} files, {}; {} chunks: {} new ({} written), {} reused{}\n",
                        sum->existed ? "republished" : "published", o.version, s.files,
                        base::human(s.bytes), s.chunks, s.newChunks, base::human(s.newBytes),
                        s.reusedChunks, zNote);
  io.out << fmt::format("manifest {} sha256 {}{}\n", sum->manifestKey, sum->sha256,
                        sum->signedNow ? ", signed" : "");
  io.out << fmt::format("channel {} -> {} ({})\n", o.channel, o.version, pointerNote(sum->pointer));
  // The wording depends on the bases: with 1.0 and 1.1 it reads "patches from 1.0, 1.1 and for
  // fresh installs", and with none just "patches for fresh installs".
  if (sum->patched) {
    const PatchStats& p = sum->patches;
    const std::string from =
        sum->patchBases.empty()
            ? std::string("patches")
            : fmt::format("patches from {} and", fmt::join(sum->patchBases, ", "));
    io.out << fmt::format("{} for fresh installs: {} made, {} offered ({}), in {:.1f} s\n", from,
                          p.made, p.offered, base::human(p.bytes), p.seconds);
  }
  for (const auto& [from, cost] : sum->costs) printPatch(io.out, from, o.version, cost);
  // printPatch ends with the size of a fresh install, so this line is needed only when there was
  // no older version to compare with.
  if (sum->costs.empty()) {
    io.out << fmt::format("a fresh install of {} downloads {} ({} bytes)\n", o.version,
                          base::human(sum->installBytes), sum->installBytes);
  }
  return kExitOk;
}

// Points a channel at a version through Promote. A missing -key is not refused here but passed on
// as no key, since the need for one depends on the channel's state in the store. The channel has
// to be named, as this command has no default for it.
std::expected<int, usageError> promote(const base::optionValues& v, const console& io) {
  PointerOptions po;
  po.expiryDays = count(v, "expiry-days");
  if (v.given("key")) {
    auto key = ReadKeyFile(v.text("key"));
    if (!key) return failed(io, key.error());
    po.privateKey = std::move(*key);
  }
  const std::string& channel = v.text("channel");
  const std::string& version = v.text("version");
  auto p = Promote(v.text("store"), channel, version, po);
  if (!p) return failed(io, p.error());
  io.out << fmt::format("channel {} -> {} (manifest sha256 {}; {})\n", channel, version, p->sha256,
                        pointerNote(*p));
  return kExitOk;
}

// Prints the problems to err one by one and the closing count to out. Problems found and a store
// that cannot be read both end with exit code 1; they differ in the "problem:" or "error:" that
// starts the line.
std::expected<int, usageError> check(const base::optionValues& v, const console& io) {
  CheckOptions o{v.text("store"), v.text("channel"), "", count(v, "threads")};
  if (v.given("pubkey")) {
    auto key = ParsePublicKey(v.text("pubkey"));
    // The public key is typed on the command line and not read from a file, so a malformed one is
    // a usage error with exit code 2.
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
  // Signatures are mentioned only when a public key was given, because without one the check does
  // not demand them.
  io.out << fmt::format("store is consistent ({} checked{})\n", counts,
                        o.publicKey.empty() ? "" : ", signatures verified");
  return kExitOk;
}

// Parses the public keys before it opens the root key file, so a mistyped key ends the command as
// bad usage without the private key having been read.
std::expected<int, usageError> delegate(const base::optionValues& v, const console& io) {
  DelegateOptions o{v.text("store"), "", {}, count(v, "expiry-days"), std::nullopt};
  // One bad entry refuses the whole list. Skipping it would sign a delegation that leaves out a
  // key the user meant to include.
  for (std::string_view hex : SplitList(v.text("release-pubkey"))) {
    auto key = ParsePublicKey(hex);
    if (!key) return std::unexpected(usageError{key.error().message});
    o.releaseKeys.push_back(std::move(*key));
  }
  auto root = ReadKeyFile(v.text("root-key"));
  if (!root) return failed(io, root.error());
  o.rootKey = std::move(*root);
  auto sum = Delegate(o);
  if (!sum) return failed(io, sum.error());
  io.out << DelegateReport(*sum);
  return kExitOk;
}

// Reads both key files before calling RotateRoot, so a missing or unreadable new key is found
// while the store is still untouched.
std::expected<int, usageError> rotateRoot(const base::optionValues& v, const console& io) {
  auto oldKey = ReadKeyFile(v.text("root-key"));
  if (!oldKey) return failed(io, oldKey.error());
  auto newKey = ReadKeyFile(v.text("new-root-key"));
  if (!newKey) return failed(io, newKey.error());
  auto sum = RotateRoot(v.text("store"), *oldKey, *newKey);
  if (!sum) return failed(io, sum.error());
  io.out << RotateReport(*sum);
  return kExitOk;
}

// Prints versions first, then channels. An entry that cannot be read keeps its line and shows the
// reason in place of its details, and the command still succeeds; only a listing that fails as a
// whole gives exit code 1.
std::expected<int, usageError> list(const base::optionValues& v, const console& io) {
  auto listing = ListStore(v.text("store"));
  if (!listing) return failed(io, listing.error());
  for (const VersionInfo& r : listing->versions) {
    std::string line =
        r.problem.empty()
            ? fmt::format("{}  created {}  {} file{}, {}  {}", r.version, r.created, r.files,
                          r.files == 1 ? "" : "s", base::human(r.bytes),
                          r.signedNow ? "signed" : "unsigned")
            : fmt::format("{}  created {}  unreadable: {}", r.version, r.created, r.problem);
    // The arrow shows which channels point here, as in "<- beta, stable", and is left out for a
    // version that none points at.
    if (!r.channels.empty()) line += fmt::format("  <- {}", fmt::join(r.channels, ", "));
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

// Reads both releases before it prints, so a wrong second version leaves no half report on out.
// The names shown come from the manifests, not from the command line.
std::expected<int, usageError> diff(const base::optionValues& v, const console& io) {
  auto from = ReadRelease(v.text("store"), v.text("from"));
  if (!from) return failed(io, from.error());
  auto to = ReadRelease(v.text("store"), v.text("to"));
  if (!to) return failed(io, to.error());
  printPatch(io.out, from->Version, to->Version, DiffReleases(*from, *to));
  return kExitOk;
}

std::expected<int, usageError> prune(const base::optionValues& v, const console& io) {
  // Kept in a variable of its own because the summary prints the hours again after the options
  // have turned them into a duration.
  const int grace = count(v, "grace-hours");
  PruneOptions o;
  o.store = v.text("store");
  o.keepNewest = count(v, "keep");
  o.grace = std::chrono::hours(grace);
  o.dryRun = v.flag("dry-run");
  auto named = versionsOption(v, "keep-versions");
  // A malformed version stops the command before Prune runs. Dropping it quietly could delete a
  // release that the user asked to keep.
  if (!named) return std::unexpected(named.error());
  o.keepVersions = std::move(*named);
  auto sum = Prune(o);
  if (!sum) return failed(io, sum.error());
  // Writes "none" for an empty list, so the line does not end in a bare colon. The joined view
  // only refers to the names, so it is formatted to a string right here.
  const auto versions = [](const std::vector<std::string>& names) {
    return names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "));
  };
  io.out << fmt::format("kept {} version{}: {}\n", sum->kept.size(),
                        sum->kept.size() == 1 ? "" : "s", versions(sum->kept));
  io.out << fmt::format("{} {} version{}: {}\n", o.dryRun ? "would delete" : "deleted",
                        sum->removed.size(), sum->removed.size() == 1 ? "" : "s",
                        versions(sum->removed));
  // Unused objects that are too young are counted apart from those in use, which explains why a
  // prune can free less than expected; a later run can take them once they pass the age limit.
  io.out << fmt::format(
      "{} {} chunk object{}; kept {} that kept versions use and {} unused younger than {} "
      "hour{}; {} {}\n",
      o.dryRun ? "would delete" : "deleted", sum->objectsRemoved,
      sum->objectsRemoved == 1 ? "" : "s", sum->objectsKept, sum->youngObjects, grace,
      grace == 1 ? "" : "s", o.dryRun ? "would free" : "freed", base::human(sum->bytesFreed));
  return kExitOk;
}

// Runs until stop ends it, so Serve returns only when serving is over or has failed. That is why
// the callbacks may refer to locals of this function.
std::expected<int, usageError> serve(const base::optionValues& v, const console& io,
                                     const base::Context& stop) {
  ServeOptions o;
  o.store = v.text("store");
  o.listen = v.text("listen");
  // The parsed address is dropped, as Serve takes the text itself. Parsing it here makes a
  // malformed address bad usage, with exit code 2, and leaves code 1 for failures of serving.
  if (auto a = ParseListen(o.listen); !a) return std::unexpected(usageError{a.error().message});
  std::mutex mu;  // the server logs from its worker threads
  o.listening = [&](const std::string& address) {
    // Both callbacks take the same lock although they write to different streams, since the two
    // may well be one terminal. Flushing lets a script that reads from a pipe learn the port at
    // once when port 0 was asked for.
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

// Every command: its options in the order of its synopsis, its description and what it does.
std::vector<base::command> commands(const console& io, const base::Context& stop) {
  using base::flagOption;
  using base::sizeOption;
  // Options that several commands share are made once and copied into each table entry, so their
  // names, ranges and defaults cannot drift apart. The key is not marked required, as release and
  // promote can also run without it.
  const base::option store = textArg("store", "DIR").required();
  const base::option key = textArg("key", "FILE");
  const base::option threads = countArg("threads", "N", 1, 256, defaultThreads());
  const base::option expiry = countArg("expiry-days", "N", 1, kMaxExpiryDays, kDefaultExpiryDays);
  // Turns a function that takes values and a console into the one-argument form the table needs.
  // The console is captured by reference, so the table must not outlive it. serve has a third
  // parameter, the stop context, and gets a closure of its own in the table.
  const auto run = [&io](auto step) {
    return [step, &io](const base::optionValues& v) { return step(v, io); };
  };
  return {
      {"keygen", {textArg("out", "FILE").required()}, std::string(kKeygenAbout), run(keygen)},
      {"release",
       {store, textArg("from", "GAMEDIR").required(), textArg("version", "V").required(),
        textArg("launch", "PATH").required(), textArg("self", "FILE"), key,
        textArg("channel", "NAME").byDefault(std::string(kDefaultChannel)),
        textArg("commit", "TEXT"), expiry, sizeOption("avg-chunk").placeholder("SIZE"),
        sizeOption("min-chunk").placeholder("SIZE"), sizeOption("max-chunk").placeholder("SIZE"),
        countArg("compress", "LEVEL", 0, base::kMaxCompressLevel, base::kDefaultCompressLevel),
        flagOption("keep-raw"), flagOption("drop-raw"), threads,
        textArg("delta-from", "V1,V2,...|none"), flagOption("dry-run")},
       fmt::format(kReleaseAbout, kDefaultChannel),
       run(release)},
      {"promote",
       {store, textArg("channel", "NAME").required(), textArg("version", "V").required(), key,
        expiry},
       std::string(kPromoteAbout),
       run(promote)},
      {"delegate",
       {store, textArg("root-key", "FILE").required(),
        textArg("release-pubkey", "HEX[,HEX...]").required(),
        countArg("expiry-days", "N", 1, kMaxExpiryDays, kDefaultDelegationDays)},
       fmt::format(kDelegateAbout, kDefaultDelegationDays),
       run(delegate)},
      {"rotate-root",
       {store, textArg("root-key", "OLD").required(), textArg("new-root-key", "NEW").required()},
       std::string(kRotateRootAbout),
       run(rotateRoot)},
      {"check",
       {store, textArg("channel", "NAME"), textArg("pubkey", "HEX"), threads},
       std::string(kCheckAbout),
       run(check)},
      {"list", {store}, std::string(kListAbout), run(list)},
      {"diff",
       {store, textArg("from", "V1").required(), textArg("to", "V2").required()},
       std::string(kDiffAbout),
       run(diff)},
      {"prune",
       {store, countArg("keep", "N", 0, 1000000, 0).required(),
        textArg("keep-versions", "V1,V2,..."),
        countArg("grace-hours", "H", 0, kMaxGraceHours, kDefaultPruneGrace.count()),
        flagOption("dry-run")},
       std::string(kPruneAbout),
       run(prune)},
      {"serve",
       {store, textArg("listen", "HOST:PORT").byDefault(std::string(kDefaultListen))},
       std::string(kServeAbout),
       [&io, &stop](const base::optionValues& v) { return serve(v, io, stop); }},
  };
}

}  // namespace

// Runs one command line and returns its exit code. The streams, the stop context and the terminal
// flag come from the caller, so the function can be driven without a real terminal.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const base::Context& stop, bool errTerminal) {
  // Declared before the table, whose closures refer to it, and so destroyed after it.
  const console io{out, err, errTerminal};
  const std::vector<base::command> all = commands(io, stop);
  const std::string usage = base::commandUsage("rodizudizi-publish", all, kNotes);
  // A call without arguments counts as bad usage: the listing goes to err with exit code 2. When
  // help is asked for, the same text goes to out with code 0.
  if (args.empty()) {
    err << usage;
    return kExitUsage;
  }
  const auto r = base::runCommand(all, args);
  // A value is the exit code of a command that ran, which may be a failure already reported. Only
  // a command line that was refused, or a request for help, gets past this line.
  if (r) return *r;
  if (r.error().help) {
    out << usage;
    return kExitOk;
  }
  err << "rodizudizi-publish: " << r.error().message << "\n\n" << usage;
  return kExitUsage;
}

}  // namespace publish
