#include "publish/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/crypto.h"
#include "patch/store.h"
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

TEST(CliTest, BadUsageExitsWithTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // first line on stderr
  };
  const Case cases[] = {
      {{}, "usage: rodizudizi-publish COMMAND [options]"},
      {{"publish"}, "rodizudizi-publish: unknown command \"publish\""},
      {{"keygen"}, "rodizudizi-publish: -out is required"},
      {{"keygen", "-out"}, "rodizudizi-publish: option -out needs a value"},
      {{"keygen", "-bogus", "x"}, "rodizudizi-publish: unknown option -bogus"},
      {{"keygen", "stray"}, "rodizudizi-publish: unexpected argument \"stray\""},
      {{"release", "-store", "s", "-from", "g", "-version", "1"},
       "rodizudizi-publish: -launch is required"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-avg-chunk",
        "100K"},
       "rodizudizi-publish: average chunk size 102400 is not a power of two"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-avg-chunk", "1Q"},
       "rodizudizi-publish: -avg-chunk: size \"1Q\" is not a byte count (such as 65536, 64K or "
       "1M)"},
      {{"release", "-store=s", "--from", "g", "-version", "1", "-launch", "a", "-threads", "0"},
       "rodizudizi-publish: -threads 0 is not a count from 1 to 256"},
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
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    EXPECT_NE(r.err.find("usage: rodizudizi-publish COMMAND [options]"), std::string::npos);
  }
  const ran help = run({"help"});
  EXPECT_EQ(help.code, kExitOk);
  EXPECT_TRUE(help.out.starts_with("usage: rodizudizi-publish COMMAND [options]"));
}

TEST(CliTest, ParsesSizes) {
  EXPECT_EQ(ParseSize("4096").value(), 4096);
  EXPECT_EQ(ParseSize("64K").value(), 64 * 1024);
  EXPECT_EQ(ParseSize("1m").value(), 1024 * 1024);
  EXPECT_EQ(ParseSize("2G").value(), int64_t{2} << 30);
  for (const char* bad : {"", "K", "-1", "1.5M", "1KB", "99999999999999G"}) {
    EXPECT_FALSE(ParseSize(bad).has_value()) << bad;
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
  EXPECT_TRUE(r.err.starts_with("\rhashed 0 B of 14 KB (0%), 0 of 2 files\x1b[K")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\rhashed 14 KB of 14 KB (100%), 2 of 2 files\x1b[K\n")) << r.err;
  EXPECT_EQ(r.err.find('['), r.err.find("[K")) << "no line per file: " << r.err;
  EXPECT_TRUE(r.out.starts_with("published 1.0: 2 files, 14 KB; ")) << r.out;
}

TEST(CliTest, KeygenReleaseCheckPromote) {
  testenv::TempDir tmp;
  const std::string key = tmp.path() + "/release.key";
  const ran kg = run({"keygen", "-out", key});
  ASSERT_EQ(kg.code, kExitOk) << kg.err;
  ASSERT_EQ(kg.out.size(), 65u);
  const std::string pub = kg.out.substr(0, 64);
  EXPECT_EQ(kg.err.find(ReadFile(key).substr(0, 64)), std::string::npos)
      << "the private key is never printed";
  EXPECT_EQ(run({"keygen", "-out", key}).code, kExitFailure);

  const std::string game = tmp.path() + "/game";
  const std::string store = tmp.path() + "/store";
  WriteFile(game + "/Game.exe", RandomBytes(5000, 1));
  WriteFile(game + "/data/a.pak", RandomBytes(9000, 2));
  const ran rel = run({"release", "-store", store, "-from", game, "-version", "1.0", "-launch",
                       "Game.exe", "-key", key, "-avg-chunk", "1K", "-threads", "2"});
  ASSERT_EQ(rel.code, kExitOk) << rel.err;
  EXPECT_NE(rel.err.find("] Game.exe  5 KB, "), std::string::npos) << rel.err;
  EXPECT_NE(rel.err.find("] data/a.pak  9 KB, "), std::string::npos) << rel.err;
  const std::string manifest = ReadFile(store + "/manifests/1.0.json");
  const std::string sha = base::Sha256Hex(manifest);
  EXPECT_TRUE(rel.out.starts_with("published 1.0: 2 files, 14 KB; ")) << rel.out;
  EXPECT_NE(rel.out.find("\nmanifest manifests/1.0.json sha256 " + sha + ", signed\n"),
            std::string::npos)
      << rel.out;
  EXPECT_NE(rel.out.find("\nchannel stable -> 1.0 (sequence 1, signed until "), std::string::npos)
      << rel.out;
  EXPECT_NE(manifest.find(R"("created":")"), std::string::npos);

  const ran ok = run({"check", "-store", store, "-pubkey", pub});
  EXPECT_EQ(ok.code, kExitOk) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("store is consistent (1 channel, 1 manifest, ")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(" chunk objects checked, signatures verified)\n")) << ok.out;

  const ran pr = run({"promote", "-store", store, "-channel", "beta", "-version", "1.0", "-key",
                      key, "-expiry-days", "2"});
  EXPECT_EQ(pr.code, kExitOk) << pr.err;
  EXPECT_TRUE(pr.out.starts_with("channel beta -> 1.0 (manifest sha256 " + sha +
                                 "; sequence 1, signed until "))
      << pr.out;
  const auto beta = patch::DecodePointer(ReadFile(store + "/channels/beta.json")).value();
  EXPECT_EQ(beta.Channel, "beta");
  EXPECT_EQ(beta.Sequence, 1);
  EXPECT_NE(pr.out.find(beta.Expires), std::string::npos);
  // Once signed, the channel is not promoted without the key.
  const ran nokey = run({"promote", "-store", store, "-channel", "beta", "-version", "1.0"});
  EXPECT_EQ(nokey.code, kExitFailure);
  EXPECT_TRUE(nokey.err.starts_with("error: channel beta is signed")) << nokey.err;
  EXPECT_EQ(
      run({"promote", "-store", store, "-channel", "beta", "-version", "1.0", "-expiry-days", "0"})
          .code,
      kExitUsage);

  const std::string other = run({"keygen", "-out", tmp.path() + "/other.key"}).out.substr(0, 64);
  const ran bad = run({"check", "-store", store, "-pubkey", other, "-channel", "beta"});
  EXPECT_EQ(bad.code, kExitFailure);
  EXPECT_EQ(bad.err,
            "problem: channel beta: channels/beta.json.sig is not a valid signature of "
            "channels/beta.json under the public key\n"
            "problem: channel beta: manifests/1.0.json.sig is not a valid signature of "
            "manifests/1.0.json under the public key\n");
  EXPECT_TRUE(bad.out.starts_with("2 problems found (1 channel, 1 manifest, ")) << bad.out;

  const ran fail = run({"promote", "-store", store, "-channel", "beta", "-version", "9"});
  EXPECT_EQ(fail.code, kExitFailure);
  EXPECT_EQ(fail.err, "error: version 9 is not published (no manifests/9.json)\n");
  EXPECT_FALSE(Exists(store + "/channels/9.json"));
}

}  // namespace
}  // namespace publish
