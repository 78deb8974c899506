/*
 * Runs the publishing commands through the fixture's run() and compares the exit code, the two
 * output texts and the files left in the store. The first tests need no files, since they look
 * only at rejected arguments and the help listing. The tests that publish something build a small
 * game folder in a temporary directory of their own, so they share no state. Inside such a test
 * the order matters: a release must exist before check, promote or prune has anything to work on,
 * and the expected sequence numbers and counts depend on the steps before.
 */
#include "publish/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/crypto.h"
#include "patch/store.h"
#include "publish/inspect.h"
#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::Exists;
using testing::RandomBytes;
using testing::ran;
using testing::ReadFile;
using testing::run;
using testing::WriteFile;

// Nothing creates the store "s" or the game folder "g", so the rows rely on arguments being
// rejected before either path is needed. The release rows give the other required options, so that
// the message is about the one fault the row is for.
TEST(CliTest, BadUsageExitsWithTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // first line on stderr
  };
  // Sizes are reported in bytes with K as 1024: 100K becomes 102400, which lies between the powers
  // 65536 and 131072, and 1.5M becomes 1572864. 1Q fails earlier, while the value is being read,
  // and so gets a different message.
  const Case cases[] = {
      {{}, "usage: rodizudizi-publish COMMAND [options]"},
      {{"publish"}, "rodizudizi-publish: unknown command \"publish\""},
      {{"keygen"}, "rodizudizi-publish: -out is required"},
      {{"keygen", "-out"}, "rodizudizi-publish: option needs an argument: -out"},
      {{"keygen", "-bogus", "x"}, "rodizudizi-publish: option provided but not defined: -bogus"},
      {{"keygen", "stray"}, "rodizudizi-publish: unexpected argument \"stray\""},
      {{"keygen", "-out", "k", "--", "x"}, "rodizudizi-publish: unexpected argument \"--\""},
      {{"keygen", "---out=k"}, "rodizudizi-publish: bad option syntax: ---out=k"},
      {{"prune", "-store", "s", "-keep", "1", "-dry-run=maybe"},
       "rodizudizi-publish: invalid boolean value \"maybe\" for -dry-run"},
      {{"prune", "-store", "s", "-keep=-1"},
       "rodizudizi-publish: invalid value \"-1\" for -keep: \"-1\" is not a count from 0 to "
       "1000000"},
      {{"release", "-store", "s", "-from", "g", "-version", "1"},
       "rodizudizi-publish: -launch is required"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-avg-chunk",
        "100K"},
       "rodizudizi-publish: average chunk size 102400 is not a power of two"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-avg-chunk", "1Q"},
       "rodizudizi-publish: invalid value \"1Q\" for -avg-chunk: \"1Q\" is not a size (a number "
       "with an optional unit K, M or G, like 500K or 5M)"},
      // The launcher's size grammar: 1.5M is a size, just not a power of two.
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-avg-chunk",
        "1.5M"},
       "rodizudizi-publish: average chunk size 1572864 is not a power of two"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-threads", "0"},
       "rodizudizi-publish: invalid value \"0\" for -threads: \"0\" is not a count from 1 to "
       "256"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-drop-raw",
        "-compress=0"},
       "rodizudizi-publish: -drop-raw needs compressed objects (-compress 0 is given)"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-keep-raw",
        "-drop-raw"},
       "rodizudizi-publish: -drop-raw and -keep-raw contradict each other"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-delta-from",
        "1.0,a/b"},
       R"(rodizudizi-publish: -delta-from: version "a/b" is not usable (it must not be empty or hold "/", "\", ":" or ".."))"},
      {{"promote", "-store", "s", "-version", "1"}, "rodizudizi-publish: -channel is required"},
      {{"check"}, "rodizudizi-publish: -store is required"},
      {{"check", "-store", "s", "-pubkey", "xyz"},
       "rodizudizi-publish: public key \"xyz\" is not 64 hexadecimal digits"},
      {{"serve", "-store", "s", "-listen", "nowhere"},
       "rodizudizi-publish: listen address \"nowhere\" is not host:port"},
  };
  for (const Case& c : cases) {
    const ran r = run(c.args);
    EXPECT_EQ(r.code, kExitUsage) << c.message;
    // A rejected command must leave stdout empty, so a script that reads results from there never
    // takes the usage for one.
    EXPECT_EQ(r.out, "");
    // The whole first line is compared, not a prefix. If the text had no newline, find would
    // return npos and substr would take all of it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    // The usage is searched for anywhere because its place varies: with no arguments it is the
    // first line itself, otherwise it comes after the message.
    EXPECT_NE(r.err.find("usage: rodizudizi-publish COMMAND [options]"), std::string::npos);
  }
  // Asking for help is a success, so the listing goes to stdout with exit code 0, while bad usage
  // puts it on stderr with 2.
  const ran help = run({"help"});
  EXPECT_EQ(help.code, kExitOk);
  EXPECT_TRUE(help.out.starts_with("usage: rodizudizi-publish COMMAND [options]"));
  // A command's -h asks for the same listing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                               {"--help"},
                                               {"release", "-h"},
                                               {"prune", "-store", "s", "--help"}}) {
    // release -h and prune -store s --help lack options those commands require, so this also shows
    // that a help request wins over the check for missing options.
    const ran r = run(args);
    EXPECT_EQ(r.code, kExitOk) << args.back();
    EXPECT_EQ(r.out, help.out) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
}

// The usage listing's synopses come from the commands' options.
TEST(CliTest, UsageListsEveryCommandsOptions) {
  const std::string usage = run({"help"}).out;
  // The strings start with a newline, which ties a match to the start of a line, and a synopsis
  // that ends in one also proves that no further option follows. Column padding and line wraps are
  // part of the match: names are padded to the 11 characters of rotate-root, so continued lines
  // start after 14 spaces. A new or longer option can move the wraps, and this text must then
  // change too.
  for (const std::string_view synopsis : {
           "\n  keygen      -out FILE\n      Writes a new Ed25519 signing key to FILE ",
           "\n  release     -store DIR -from GAMEDIR -version V -launch PATH [-self FILE] [-key "
           "FILE]\n"
           "              [-channel NAME] [-commit TEXT] [-expiry-days N] [-avg-chunk SIZE]\n"
           "              [-min-chunk SIZE] [-max-chunk SIZE] [-compress LEVEL] [-keep-raw]\n"
           "              [-drop-raw] [-threads N] [-delta-from V1,V2,...|none] [-dry-run]\n"
           "      Publishes the files below GAMEDIR as version V into the store and points the "
           "channel\n"
           "      (default \"stable\") at it.",
           "\n  promote     -store DIR -channel NAME -version V [-key FILE] [-expiry-days N]\n",
           "\n  delegate    -store DIR -root-key FILE -release-pubkey HEX[,HEX...] [-expiry-days "
           "N]\n",
           "\n  rotate-root -store DIR -root-key OLD -new-root-key NEW\n",
           "\n  check       -store DIR [-channel NAME] [-pubkey HEX] [-threads N]\n",
           "\n  list        -store DIR\n",
           "\n  diff        -store DIR -from V1 -to V2\n",
           "\n  prune       -store DIR -keep N [-keep-versions V1,V2,...] [-grace-hours H] "
           "[-dry-run]\n",
           "\n  serve       -store DIR [-listen HOST:PORT]\n      Serves the store over HTTP",
           "\n      127.0.0.1:8080 unless told; port 0 picks a free port. Prints the address.\n\n"
           "Options take one or two dashes",
       }) {
    EXPECT_NE(usage.find(synopsis), std::string::npos) << synopsis << "\nin:\n" << usage;
  }
  EXPECT_TRUE(usage.ends_with("Exit codes: 0 success, 1 failure, 2 bad usage.\n")) << usage;
}

// Every option takes its value after "=" as well, on/off options included.
TEST(CliTest, OptionsTakeTheirValueAfterAnEqualsSign) {
  testenv::TempDir tmp;
  const std::string key = tmp.path() + "/release.key";
  const ran kg = run({"keygen", "-out=" + key});
  ASSERT_EQ(kg.code, kExitOk) << kg.err;
  // 64 characters of key and one byte after them; KeygenReleaseCheckPromote splits the file at the
  // same place.
  EXPECT_EQ(ReadFile(key).size(), 65u);

  const std::string game = tmp.path() + "/game";
  const std::string store = tmp.path() + "/store";
  WriteFile(game + "/Game.exe", RandomBytes(9000, 1));
  std::vector<std::string> args = {"release",      "--store=" + store, "-from=" + game,
                                   "-version=1.0", "-launch=Game.exe", "-avg-chunk=0.5K",
                                   "-threads=2",   "-compress=0",      "-channel=beta"};
  // This must stay the last argument, because the real run below replaces args.back() and keeps
  // everything else the same.
  args.push_back("-dry-run=true");
  const ran dry = run(args);
  ASSERT_EQ(dry.code, kExitOk) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("would publish 1.0: 1 files, 9 KB; ")) << dry.out;
  EXPECT_NE(dry.out.find("nothing (channel beta has no version)"), std::string::npos) << dry.out;
  // The dry run must leave no manifest behind, since the next run publishes the same version for
  // real.
  EXPECT_FALSE(Exists(store + "/manifests/1.0.json"));

  args.back() = "-dry-run=false";
  const ran rel = run(args);
  ASSERT_EQ(rel.code, kExitOk) << rel.err;
  // Sequence 1 shows that the dry run did not move the channel either. The pointer is unsigned
  // because no -key is given.
  EXPECT_NE(rel.out.find("\nchannel beta -> 1.0 (sequence 1, unsigned)\n"), std::string::npos)
      << rel.out;
  // -avg-chunk=0.5K: chunks of at most four times 512 bytes.
  const auto manifest = ReadRelease(store, "1.0");
  ASSERT_TRUE(manifest) << manifest.error().message;
  ASSERT_EQ(manifest->Files.size(), 1u);
  // Follows from the limit checked below: four chunks of 2048 bytes hold 8192, less than the 9000
  // bytes of the file, so at least five are needed.
  EXPECT_GE(manifest->Files[0].Chunks.size(), 5u);
  for (const patch::Chunk& c : manifest->Files[0].Chunks) EXPECT_LE(c.N, 2048);

  // Version 1.0 is expected to survive even -keep=0 without a grace period; channel beta points at
  // it at this time. -dry-run stands here without a value, the short form of -dry-run=true.
  const ran pr = run({"prune", "-store=" + store, "-keep=0", "-grace-hours=0", "-dry-run"});
  ASSERT_EQ(pr.code, kExitOk) << pr.err;
  EXPECT_TRUE(pr.out.starts_with("kept 1 version: 1.0\nwould delete 0 versions: none\n")) << pr.out;
}

// A chunk that compresses is stored only compressed unless -keep-raw asks for its raw copy too;
// -drop-raw, once the way to leave raw copies out, is still taken. check passes either way.
TEST(CliTest, RawObjectsOnlyWithKeepRaw) {
  const struct {
    std::vector<std::string> flags;
    // Whether the raw object is expected next to the compressed one.
    bool raw;
  } cases[] = {{{}, false}, {{"-keep-raw"}, true}, {{"-drop-raw"}, false}};
  for (const auto& c : cases) {
    // Names the failing case in the output. The default case has no flags, so flags[0] must not be
    // read for it.
    SCOPED_TRACE(c.flags.empty() ? "default" : c.flags[0]);
    // A fresh store for each case: a raw object left by the -keep-raw case would otherwise make
    // the -drop-raw case fail.
    testenv::TempDir tmp;
    const std::string game = tmp.path() + "/game", store = tmp.path() + "/store";
    std::string text;
    // Repeats every nine lines so that it compresses well. Each line has 7 bytes, so the loop
    // stops after 858 lines at 6006 bytes, below the 8K average chunk size given below, and the
    // file is expected to be a single chunk.
    for (int i = 0; text.size() < 6000; ++i) text += "line " + std::to_string(i % 9) + "\n";
    WriteFile(game + "/Game.exe", text);
    std::vector<std::string> args = {"release",  "-store",     store,     "-from",    game,
                                     "-version", "1.0",        "-launch", "Game.exe", "-threads",
                                     "2",        "-avg-chunk", "8K"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ran rel = run(args);
    ASSERT_EQ(rel.code, kExitOk) << rel.err;
    const auto m = ReadRelease(store, "1.0");
    ASSERT_TRUE(m) << m.error().message;
    // at(0) throws if the manifest lists no file, which fails the test before the plain indexing
    // below is reached.
    ASSERT_EQ(m->Files.at(0).Chunks.size(), 1u);
    const patch::Chunk& ch = m->Files[0].Chunks[0];
    // Must hold before the object checks mean anything: the raw copy may be left out only for a
    // chunk that is stored compressed.
    ASSERT_TRUE(ch.Compressed());
    EXPECT_TRUE(Exists(store + "/" + patch::ZObjectKey(ch.H)));
    EXPECT_EQ(Exists(store + "/" + patch::ObjectKey(ch.H)), c.raw);
    const ran ok = run({"check", "-store", store});
    EXPECT_EQ(ok.code, kExitOk) << ok.out << ok.err;
  }
}

// On a terminal, release draws one progress line in place instead of a line per file; the
// summary is the same.
TEST(CliTest, ReleaseProgressOnATerminal) {
  testenv::TempDir tmp;
  const std::string game = tmp.path() + "/game";
  WriteFile(game + "/Game.exe", RandomBytes(5000, 1));
  WriteFile(game + "/data/a.pak", RandomBytes(9000, 2));
  const std::vector<std::string> args = {"release",  "-store",  tmp.path() + "/store",
                                         "-from",    game,      "-version",
                                         "1.0",      "-launch", "Game.exe",
                                         "-threads", "2",       "-avg-chunk",
                                         "1K"};
  const ran r = run(args, true);
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // The first drawing comes before any file is counted. "\r" goes back to the start of the line
  // and "\x1b[K" erases to its end, so a shorter text leaves no remains of a longer one.
  EXPECT_TRUE(r.err.starts_with("\rhashed 0 B of 14 KB (0%), 0 of 2 files\x1b[K")) << r.err;
  // The newline comes only after the final drawing, so that later output starts on a line of its
  // own.
  EXPECT_TRUE(r.err.ends_with("\rhashed 14 KB of 14 KB (100%), 2 of 2 files\x1b[K\n")) << r.err;
  EXPECT_EQ(r.err.find('['), r.err.find("[K")) << "no line per file: " << r.err;
  EXPECT_TRUE(r.out.starts_with("published 1.0: 2 files, 14 KB; ")) << r.out;
}

// Takes one signed version through its life in a single store: create the key, release to stable,
// check, promote to beta, then the refusals. Later steps use the key, the hash and the channels
// made by earlier ones, so they cannot be reordered freely.
TEST(CliTest, KeygenReleaseCheckPromote) {
  testenv::TempDir tmp;
  const std::string key = tmp.path() + "/release.key";
  const ran kg = run({"keygen", "-out", key});
  ASSERT_EQ(kg.code, kExitOk) << kg.err;
  // The public key as 64 hexadecimal digits and a line end; the first 64 are what -pubkey accepts.
  ASSERT_EQ(kg.out.size(), 65u);
  const std::string pub = kg.out.substr(0, 64);
  EXPECT_EQ(kg.err.find(ReadFile(key).substr(0, 64)), std::string::npos)
      << "the private key is never printed";
  // A second keygen must refuse the existing file, as overwriting it would lose the key that the
  // steps below sign with. The arguments are well formed, so this is a failure (1) and not bad
  // usage (2).
  EXPECT_EQ(run({"keygen", "-out", key}).code, kExitFailure);

  const std::string game = tmp.path() + "/game";
  const std::string store = tmp.path() + "/store";
  WriteFile(game + "/Game.exe", RandomBytes(5000, 1));
  WriteFile(game + "/data/a.pak", RandomBytes(9000, 2));
  const ran rel = run({"release", "-store", store, "-from", game, "-version", "1.0", "-launch",
                       "Game.exe", "-key", key, "-avg-chunk", "1K", "-threads", "2"});
  ASSERT_EQ(rel.code, kExitOk) << rel.err;
  // Here stderr is not a terminal, so there is a line per file. The match starts at "] " and
  // leaves open what stands before it and which of the two files is reported first.
  EXPECT_NE(rel.err.find("] Game.exe  5 KB, "), std::string::npos) << rel.err;
  EXPECT_NE(rel.err.find("] data/a.pak  9 KB, "), std::string::npos) << rel.err;
  const std::string manifest = ReadFile(store + "/manifests/1.0.json");
  // Computed over the bytes on disk, so the printed hash must be that of the stored file. The
  // promote output below has to name the same hash.
  const std::string sha = base::Sha256Hex(manifest);
  EXPECT_TRUE(rel.out.starts_with("published 1.0: 2 files, 14 KB; ")) << rel.out;
  EXPECT_NE(rel.out.find("\nmanifest manifests/1.0.json sha256 " + sha + ", signed\n"),
            std::string::npos)
      << rel.out;
  // The match stops before the expiry date, which depends on when the test runs.
  EXPECT_NE(rel.out.find("\nchannel stable -> 1.0 (sequence 1, signed until "), std::string::npos)
      << rel.out;
  EXPECT_NE(manifest.find(R"("created":")"), std::string::npos);

  // Runs before the promotion, while stable is the only channel; afterwards the count in the
  // summary would be two channels.
  const ran ok = run({"check", "-store", store, "-pubkey", pub});
  EXPECT_EQ(ok.code, kExitOk) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("store is consistent (1 channel, 1 manifest, ")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(" chunk objects checked, signatures verified)\n")) << ok.out;

  // beta starts its own sequence at 1, independent of stable, and points at the manifest already
  // published.
  const ran pr = run({"promote", "-store", store, "-channel", "beta", "-version", "1.0", "-key",
                      key, "-expiry-days", "2"});
  EXPECT_EQ(pr.code, kExitOk) << pr.err;
  EXPECT_TRUE(pr.out.starts_with("channel beta -> 1.0 (manifest sha256 " + sha +
                                 "; sequence 1, signed until "))
      << pr.out;
  const auto beta = patch::DecodePointer(ReadFile(store + "/channels/beta.json")).value();
  EXPECT_EQ(beta.Channel, "beta");
  EXPECT_EQ(beta.Sequence, 1);
  // The printed expiry must be the text stored in the pointer file, character for character.
  EXPECT_NE(pr.out.find(beta.Expires), std::string::npos);
  // Once signed, the channel is not promoted without the key.
  const ran nokey = run({"promote", "-store", store, "-channel", "beta", "-version", "1.0"});
  EXPECT_EQ(nokey.code, kExitFailure);
  EXPECT_TRUE(nokey.err.starts_with("error: channel beta is signed")) << nokey.err;
  // beta is signed and no key is given here either, yet the result is bad usage: the option's
  // range is checked before the state of the channel.
  EXPECT_EQ(
      run({"promote", "-store", store, "-channel", "beta", "-version", "1.0", "-expiry-days", "0"})
          .code,
      kExitUsage);

  // A well-formed public key that signed nothing in this store, so check gets past reading the
  // option and fails on the signatures.
  const std::string other = run({"keygen", "-out", tmp.path() + "/other.key"}).out.substr(0, 64);
  const ran bad = run({"check", "-store", store, "-pubkey", other, "-channel", "beta"});
  EXPECT_EQ(bad.code, kExitFailure);
  // The full text is compared, which also fixes the order: the channel's pointer is reported
  // before the manifest it names. With -channel beta, stable adds no lines of its own.
  EXPECT_EQ(bad.err,
            "problem: channel beta: channels/beta.json.sig is not a valid signature of "
            "channels/beta.json under the public key\n"
            "problem: channel beta: manifests/1.0.json.sig is not a valid signature of "
            "manifests/1.0.json under the public key\n");
  EXPECT_TRUE(bad.out.starts_with("2 problems found (1 channel, 1 manifest, ")) << bad.out;

  // No key is given for the signed channel here, but the error is about the missing manifest, so
  // the version is looked up before the signing rule applies.
  const ran fail = run({"promote", "-store", store, "-channel", "beta", "-version", "9"});
  EXPECT_EQ(fail.code, kExitFailure);
  EXPECT_EQ(fail.err, "error: version 9 is not published (no manifests/9.json)\n");
  EXPECT_FALSE(Exists(store + "/channels/9.json"));
}

}  // namespace
}  // namespace publish
