// Update runs against a store with mirrors: bases that are down, stall, corrupt what they send or
// serve a forged release, ahead of one that works.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "http/inflight.h"
#include "patch/fetcher.h"
#include "patch/store.h"
#include "testing/files.h"
#include "testing/update_fixture.h"

namespace patch {
namespace {

using namespace std::chrono_literals;
using testenv::Fault;
using testenv::StoreServer;
using testenv::Tree;
using testenv::UpdateTest;

// The address of a server that was there and is gone: connections to it are refused.
std::string deadAddress() {
  StoreServer gone;
  return gone.URL();
}

// The chunk as f hands it over, in one piece.
base::Result<std::string> fetchWhole(fetcher& f, const std::string& parts, const Chunk& c) {
  std::string got;
  Status st = f.getChunk(base::Context(), parts, c, [&](std::string_view piece, int64_t) {
    got.append(piece);
    return Status{};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return got;
}

class MirrorsTest : public UpdateTest {
 protected:
  Options mirrorOptions(std::string base, std::vector<std::string> mirrors) {
    Options o = options();
    o.BaseURL = std::move(base);
    o.Mirrors = std::move(mirrors);
    return o;
  }
  // A base that says nothing is given up after this; long enough for a loaded machine to answer
  // every request of the working bases in time.
  static Options shortStall(Options o) {
    o.Stall = 2s;
    return o;
  }
  // One chunk at a time, so which base each request reaches is known.
  static Options oneAtATime(Options o) {
    o.Workers = 1;
    o.Downloads = 1;
    return o;
  }
  StoreServer& mirror() { return *mirrors.emplace_back(std::make_unique<StoreServer>()); }
  // Scripts every chunk object of r on s with the fault, once per object.
  static void faultObjects(StoreServer& s, const testenv::Release& r, const Fault& f) {
    for (const auto& [key, bytes] : r.objects) s.Script(key, {f});
  }
  static std::vector<std::string> objectRanges(const StoreServer& s) {
    std::vector<std::string> out;
    for (const testenv::Request& r : s.Requests()) {
      if (r.key.starts_with("objects/")) out.push_back(r.range);
    }
    return out;
  }
  // The log lines that name skipped bases, in order.
  std::vector<std::string> skipped() const {
    std::vector<std::string> out;
    for (const std::string& line : logs) {
      if (line.starts_with("skipping ")) out.push_back(line);
    }
    return out;
  }
  void expectSkipped(const std::vector<std::string>& addresses, const std::string& why = "") {
    const std::vector<std::string> lines = skipped();
    ASSERT_EQ(lines.size(), addresses.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string head = "skipping " + addresses[i] + " for the rest of this run: ";
      EXPECT_TRUE(lines[i].starts_with(head)) << lines[i];
      EXPECT_NE(lines[i].find(why), std::string::npos) << lines[i];
    }
  }

  std::vector<std::unique_ptr<StoreServer>> mirrors;
};

TEST_F(MirrorsTest, ADeadASlowAndACorruptingBaseAreSkippedForTheRelease) {
  const testenv::Release r = publish("1", v1Files);
  StoreServer& slow = mirror();
  StoreServer& corrupt = mirror();
  testenv::Publish(slow, r);
  testenv::Publish(corrupt, r);
  slow.Always(Fault{.delay = 60s});
  corrupt.Always(Fault{.corrupt = true});
  const std::string dead = deadAddress();

  auto got = run(shortStall(mirrorOptions(dead, {slow.URL(), corrupt.URL(), server.URL()})));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->To, "1");
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
  EXPECT_EQ(installed()["game/bin/game.sh"], "#!/bin/sh\necho one\n");
  EXPECT_EQ(installedManifest(), r.manifestBytes);
  expectNoLeftovers();
  // Each broken base was asked once, not once per retry, and never again once skipped.
  EXPECT_EQ(slow.Requests().size(), 1U);
  EXPECT_EQ(corrupt.Requests().size(), 1U);
  expectSkipped({dead, slow.URL(), corrupt.URL()});
  EXPECT_NE(skipped()[2].find("channel stable: "), std::string::npos) << skipped()[2];
}

// The base serves the release but fails its chunks in three ways; each chunk goes on to the next
// base at once, and the part file one base began is finished by the next.
TEST_F(MirrorsTest, ChunksMoveOnFromAStallingACorruptingAndABreakingBase) {
  const testenv::Release r = publish("1", v1Files);
  StoreServer& origin = mirror();
  StoreServer& corrupt = mirror();
  StoreServer& breaking = mirror();
  for (StoreServer* s : {&origin, &corrupt, &breaking}) testenv::Publish(*s, r);
  faultObjects(origin, r, Fault{.silence = 60s});
  faultObjects(corrupt, r, Fault{.corrupt = true});
  faultObjects(breaking, r, Fault{.cutAfter = 2});

  auto got = run(shortStall(
      oneAtATime(mirrorOptions(origin.URL(), {corrupt.URL(), breaking.URL(), server.URL()}))));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
  EXPECT_EQ(installed()["game/data/old/gone.txt"], "bye");
  EXPECT_EQ(installedManifest(), r.manifestBytes);
  expectNoLeftovers();
  for (StoreServer* s : {&origin, &corrupt, &breaking}) {
    EXPECT_EQ(objectRanges(*s), std::vector<std::string>{""});
  }
  // The first chunk resumes after the 2 bytes the breaking base sent; the rest come whole.
  const std::vector<std::string> ranges = objectRanges(server);
  ASSERT_EQ(ranges.size(), r.objects.size());
  EXPECT_EQ(ranges.front(), "bytes=2-");
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i], "") << i;
  // All bytes received count, the thrown-away ones too.
  EXPECT_GT(got->Downloaded, got->PlanTotalBytes);
  expectSkipped({origin.URL(), corrupt.URL(), breaking.URL()});
  EXPECT_NE(skipped()[1].find(" arrived damaged ("), std::string::npos) << skipped()[1];
}

// A chunk that fails on a base that is then skipped keeps all its retries for the next one.
TEST_F(MirrorsTest, ASkippedBaseSpendsNoneOfTheChunksRetries) {
  const testenv::Release r = publish("1", v1Files);
  StoreServer& origin = mirror();
  testenv::Publish(origin, r);
  faultObjects(origin, r, Fault{.status = 500});
  // Every chunk fails once on the working base too: with one attempt spent on the origin, the
  // single repeat would not be enough.
  faultObjects(server, r, Fault{.status = 503});
  Options o = mirrorOptions(origin.URL(), {server.URL()});
  o.Retries = 1;
  auto got = run(o);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
  expectSkipped({origin.URL()}, "500 Internal Server Error");
}

// Without a base left to move on to, a run fails with the message of a run that has no mirrors.
TEST_F(MirrorsTest, WhenEveryBaseFailsTheRunFailsAsWithASingleBase) {
  struct failing {
    std::string name;
    Fault fault;
    bool objectsOnly;  // the release is served whole, its chunks fail
  };
  const failing cases[] = {
      {"every request refused", Fault{.status = 503}, false},
      {"a channel pointer that is not JSON", Fault{.corrupt = true}, false},
      {"every chunk damaged", Fault{.corrupt = true}, true},
      {"every chunk missing", Fault{.status = 404}, true},
  };
  const testenv::Release r = testenv::MakeRelease("1", "bin/game.sh", v1Files);
  const auto breakAll = [&](StoreServer& s, const failing& c) {
    testenv::Publish(s, r);
    if (!c.objectsOnly) {
      s.Always(c.fault);
      return;
    }
    // Enough faults for every attempt the run makes.
    for (const auto& [key, bytes] : r.objects) s.Script(key, std::vector<Fault>(10, c.fault));
  };
  for (const failing& c : cases) {
    SCOPED_TRACE(c.name);
    // One base alone: today's message.
    StoreServer single;
    breakAll(single, c);
    testenv::TempDir alone;
    Options o = oneAtATime(mirrorOptions(single.URL(), {}));
    o.Root = alone.path();
    auto want = run(o);
    ASSERT_FALSE(want);
    EXPECT_TRUE(skipped().empty());

    mirrors.clear();
    StoreServer& first = mirror();
    StoreServer& second = mirror();
    breakAll(first, c);
    breakAll(second, c);
    breakAll(server, c);
    logs.clear();
    auto got = run(oneAtATime(mirrorOptions(first.URL(), {second.URL(), server.URL()})));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, want.error().message);
    expectSkipped({first.URL(), second.URL()});
    EXPECT_EQ(installed(), Tree{});
    server.Always(Fault{});
    logs.clear();
  }
}

// A mirror may serve a release of its own making, with its pointer, manifest and chunks agreeing;
// only the signature gives it away.
TEST_F(MirrorsTest, AManifestWithABadSignatureIsRefusedAndTheNextBaseServes) {
  const std::string key = base::Ed25519NewPrivateKey().value();
  const std::string forger = base::Ed25519NewPrivateKey().value();
  const testenv::Release good = testenv::MakeRelease("2", "bin/game.sh", v2Files);
  testenv::Publish(server, good, "stable", key);
  StoreServer& evil = mirror();
  testenv::Publish(evil, testenv::MakeRelease("2", "bin/game.sh", v1Files), "stable", forger);
  const std::string dead = deadAddress();
  const char* kRefused = "the manifest signature is not valid; refusing this release";

  Options o = mirrorOptions(dead, {evil.URL(), server.URL()});
  o.PubKey = base::Ed25519PublicKey(key).value();
  auto got = run(o);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAAXXXXCCCCDDDDEEEE");
  EXPECT_EQ(installedManifest(), good.manifestBytes);
  expectSkipped({dead, evil.URL()});
  EXPECT_TRUE(skipped()[1].ends_with(kRefused)) << skipped()[1];
  // The forged release's chunks were never asked for.
  for (const testenv::Request& req : evil.Requests()) {
    EXPECT_FALSE(req.key.starts_with("objects/")) << req.key;
  }

  // With no honest base left, the run stops with the signature's message and installs nothing.
  testenv::TempDir fresh;
  o = mirrorOptions(dead, {evil.URL()});
  o.Root = fresh.path();
  o.PubKey = base::Ed25519PublicKey(key).value();
  got = run(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kRefused);
  EXPECT_FALSE(platform::Stat(fresh.path() + "/state/installed.json"));
}

// Damage found in a part file that earlier transfers began, maybe on other bases, is not the
// current base's doing: the part file goes and the chunk comes whole from the same base, without
// an attempt spent and without moving on.
TEST(MirrorsFetcherTest, DamageIsBlamedOnlyOnTheBaseThatSentTheWholeChunk) {
  const std::string data(800, 'c');
  const std::string hash = base::Sha256Hex(data);
  const std::string key = ObjectKey(hash);
  struct blameCase {
    std::string name;
    std::vector<Fault> first;  // the first base's answers
    std::string leftover;      // a part file from an earlier run
    std::vector<std::string> wantRanges[3];
    bool wantFailed[3];
  };
  const blameCase cases[] = {
      {"a damaged prefix from the first base, finished by the second",
       {Fault{.cutAfter = 300, .corrupt = true}},
       "",
       {{""}, {"bytes=300-", ""}, {}},
       {true, false, false}},
      {"a complete part file of an earlier run with the wrong bytes",
       {},
       std::string(800, 'x'),
       {{""}, {}, {}},
       {false, false, false}},
      {"a whole chunk damaged by the first base",
       {Fault{.corrupt = true}},
       "",
       {{""}, {""}, {}},
       {true, false, false}},
  };
  for (const blameCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreServer servers[3];
    for (StoreServer& s : servers) s.Put(key, data);
    servers[0].Script(key, c.first);
    testenv::TempDir tmp;
    const std::string parts = tmp.path() + "/parts";
    if (!c.leftover.empty()) testenv::WriteFile(parts + "/" + hash + ".part", c.leftover);
    auto client = http::NewHttpClient();
    // No repeats: a chunk only succeeds if the damage costs no attempt.
    fetcher f(servers[0].URL(), client.get(), 0, 1ms, 10s, {servers[1].URL(), servers[2].URL()});
    auto got = fetchWhole(f, parts, Chunk{hash, 800});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, data);
    for (size_t i = 0; i < 3; ++i) {
      std::vector<std::string> ranges;
      for (const testenv::Request& r : servers[i].RequestsFor(key)) ranges.push_back(r.range);
      EXPECT_EQ(ranges, c.wantRanges[i]) << i;
      EXPECT_EQ(f.bases.failed(i), c.wantFailed[i]) << i;
    }
  }
}

// A chunk offered compressed moves on between bases the same way, resumes the compressed object
// from the next base, and never falls back to the raw object while a base has the compressed one.
TEST(MirrorsFetcherTest, CompressedChunksMoveOnLikeRawOnes) {
  const std::string data(800, 'z');
  const Chunk chunk{base::Sha256Hex(data), 800,
                    static_cast<int64_t>(base::Compress(data, 3).value().size())};
  ASSERT_TRUE(chunk.Compressed());
  const std::string zkey = ZObjectKey(chunk.H);
  struct zCase {
    std::string name;
    Fault first;
    std::vector<std::string> wantRanges;  // the second base's requests for the compressed object
  };
  const zCase cases[] = {
      {"damaged", Fault{.corrupt = true}, {""}},
      {"missing", Fault{.status = 404}, {""}},
      {"broken off", Fault{.cutAfter = 5}, {"bytes=5-"}},
  };
  for (const zCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreServer servers[2];
    for (StoreServer& s : servers) {
      s.Put(ObjectKey(chunk.H), data);
      s.Put(zkey, base::Compress(data, 3).value());
    }
    servers[0].Script(zkey, {c.first});
    testenv::TempDir tmp;
    auto client = http::NewHttpClient();
    fetcher f(servers[0].URL(), client.get(), 0, 1ms, 10s, {servers[1].URL()});
    auto got = fetchWhole(f, tmp.path() + "/parts", chunk);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, data);
    EXPECT_TRUE(f.bases.failed(0));
    std::vector<std::string> ranges;
    for (const testenv::Request& r : servers[1].RequestsFor(zkey)) ranges.push_back(r.range);
    EXPECT_EQ(ranges, c.wantRanges);
    for (StoreServer& s : servers) EXPECT_TRUE(s.RequestsFor(ObjectKey(chunk.H)).empty());
  }
}

// A base that nothing answers at is down, not busy: moving on from it leaves the window of chunk
// requests as it was, while a base that drops the connection shrinks it.
TEST(MirrorsFetcherTest, OnlyABusyBaseShrinksTheWindow) {
  const std::string data(800, 'w');
  const std::string hash = base::Sha256Hex(data);
  StoreServer dropping;
  dropping.Put(ObjectKey(hash), data);
  dropping.Script(ObjectKey(hash), {Fault{.cutAfter = 100}});
  struct windowCase {
    std::string name;
    std::string first;
    int wantWindow;
  };
  const windowCase cases[] = {
      {"refused", deadAddress(), 8},
      {"not resolved", "http://no-such-host.invalid", 8},
      {"dropped", dropping.URL(), 4},
  };
  StoreServer working;
  working.Put(ObjectKey(hash), data);
  for (const windowCase& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir tmp;
    auto client = http::NewHttpClient();
    fetcher f(c.first, client.get(), 0, 1ms, 10s, {working.URL()});
    http::inflight window(8, 8);
    f.limiter = &window;
    auto got = fetchWhole(f, tmp.path() + "/parts", Chunk{hash, 800});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, data);
    EXPECT_TRUE(f.bases.failed(0));
    EXPECT_EQ(window.window(), c.wantWindow);
  }
}

}  // namespace
}  // namespace patch
