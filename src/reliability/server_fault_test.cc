// Against a store that misbehaves on about a fifth of all requests (connections dropped in the
// body, stalls, 5xx answers, a wrong Content-Range, damaged bytes), repeated runs must converge on
// the release without a damaged install, and without fetching much more than a clean update.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "patch/store.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "reliability/scenario.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using testenv::Fault;

constexpr int kFiles = 500;
constexpr int kScript = 8;        // scripted answers per key; later requests are answered well
constexpr double kRate = 0.2;     // share of the scripted answers that are faulty
constexpr int kMaxRuns = 40;      // a run that fails is repeated at most this often
constexpr auto kStall = 300ms;    // the client gives up on a silent request after this
constexpr auto kSilence = 600ms;  // how long a stalling answer keeps quiet

// Counts the body bytes of chunk objects that reach the engine, over any number of runs.
class countingClient final : public http::HttpClient {
 public:
  explicit countingClient(std::shared_ptr<http::HttpClient> inner) : inner_(std::move(inner)) {}

  base::Status Get(const http::HttpRequest& req, http::HttpHandler& handler) override {
    if (req.url.find("/objects/") == std::string::npos) return inner_->Get(req, handler);
    http::HttpHandler counted{handler.onResponse, [&](std::string_view piece) {
                                objectBytes.fetch_add(static_cast<int64_t>(piece.size()));
                                return handler.onBody(piece);
                              }};
    return inner_->Get(req, counted);
  }

  std::atomic<int64_t> objectBytes{0};

 private:
  std::shared_ptr<http::HttpClient> inner_;
};

enum class kind { kDrop, kStall, kServerError, kWrongRange, kCorrupt, kCount };

const char* nameOf(kind k) {
  switch (k) {
    case kind::kDrop:
      return "dropped mid-body";
    case kind::kStall:
      return "stalled";
    case kind::kServerError:
      return "5xx";
    case kind::kWrongRange:
      return "wrong Content-Range";
    case kind::kCorrupt:
      return "corrupted";
    case kind::kCount:
      break;
  }
  return "?";
}

// The innermost error's message with numbers and hashes as "#": the kind of failure.
std::string rootCause(const base::Error& e) {
  const base::Error* inner = &e;
  while (inner->Cause() != nullptr) inner = inner->Cause();
  const std::string& m = inner->message;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string kind;
  for (size_t i = 0; i < m.size();) {
    size_t end = i;
    while (end < m.size() && hex(m[end])) ++end;
    if (end > i && std::any_of(m.begin() + i, m.begin() + end, [](char c) { return c <= '9'; })) {
      kind += '#';
      i = end;
    } else {
      kind.append(m, i, std::max(end, i + 1) - i);
      i = std::max(end, i + 1);
    }
  }
  return kind;
}

// The scripted answers of every key, faulty or not.
using plan = std::map<std::string, std::vector<std::optional<kind>>>;

class ServerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc = MakeScenario(kFiles, 5);
    testenv::Publish(server, sc.v1, "one");
    testenv::Publish(server, sc.v2, "two");
  }

  patch::Options options(const std::string& root, const std::string& channel,
                         std::shared_ptr<http::HttpClient> client) const {
    patch::Options o;
    o.Root = root;
    o.BaseURL = server.URL();
    o.Channel = channel;
    o.Client = std::move(client);
    o.Retries = 2;
    o.Backoff = 5ms;
    o.Stall = kStall;
    return o;
  }

  // Scripts kScript answers for every key that updating to r through channel asks for.
  void script(const testenv::Release& r, const std::string& channel, std::mt19937_64& rng,
              plan& p) {
    std::map<std::string, int64_t> sizes;
    for (const auto& [key, bytes] : r.objects) sizes[key] = static_cast<int64_t>(bytes.size());
    sizes[patch::ManifestKey(r.manifest.Version)] = static_cast<int64_t>(r.manifestBytes.size());
    sizes[patch::ChannelKey(channel)] = static_cast<int64_t>(testenv::PointerOf(r).size());
    std::uniform_real_distribution<double> chance(0, 1);
    for (const auto& [key, size] : sizes) {
      std::vector<Fault> faults(kScript);
      std::vector<std::optional<kind>>& kinds = p[key];
      kinds.assign(kScript, std::nullopt);
      for (int i = 0; i < kScript; ++i) {
        if (chance(rng) >= kRate) continue;
        const auto k = static_cast<kind>(rng() % static_cast<int>(kind::kCount));
        kinds[i] = k;
        Fault& f = faults[i];
        switch (k) {
          case kind::kDrop:
            f.cutAfter = static_cast<int64_t>(rng() % size);
            break;
          case kind::kStall:
            if (rng() % 2) {
              f.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kSilence);
            } else {
              f.silence = std::chrono::duration_cast<std::chrono::milliseconds>(kSilence);
            }
            break;
          case kind::kServerError:
            f.status = 500 + static_cast<int>(rng() % 5);
            break;
          case kind::kWrongRange:
            f.contentRange = "bytes 1000000-1000001/1000002";
            break;
          case kind::kCorrupt:
            f.corrupt = true;
            break;
          case kind::kCount:
            break;
        }
      }
      server.Script(key, std::move(faults));
    }
  }

  // Runs towards channel until a run succeeds; the number of runs it took, or 0.
  int converge(const std::string& root, const std::string& channel,
               const std::shared_ptr<http::HttpClient>& client,
               std::map<std::string, int>& failures) {
    for (int run = 1; run <= kMaxRuns; ++run) {
      auto got = patch::Update(base::Context(), options(root, channel, client));
      if (got) return run;
      ++failures[rootCause(got.error())];
    }
    return 0;
  }

  testenv::StoreServer server;
  Scenario sc;
};

TEST_F(ServerFaultTest, RepeatedRunsConvergeWithoutDamageOrMuchWaste) {
  // The clean figure: the same two updates without faults.
  int64_t clean = 0;
  {
    testenv::TempDir tmp(MemoryScratch());
    const std::string root = platform::Join({tmp.path(), "root"});
    auto client = std::make_shared<countingClient>(http::NewHttpClient());
    int64_t downloaded = 0;
    for (const char* channel : {"one", "two"}) {
      auto got = patch::Update(base::Context(), options(root, channel, client));
      ASSERT_TRUE(got) << got.error().message;
      downloaded += got->Downloaded;
    }
    clean = client->objectBytes.load();
    ASSERT_EQ(clean, downloaded) << "the client's count agrees with the engine's";
    server.ClearRequests();
  }

  testenv::TempDir tmp(MemoryScratch());
  const std::string root = platform::Join({tmp.path(), "root"});
  auto client = std::make_shared<countingClient>(http::NewHttpClient());
  std::mt19937_64 rng(424242);
  std::map<std::string, int> failures;
  int runs = 0;
  int64_t requests = 0;
  std::map<kind, int> injected;
  const struct {
    const testenv::Release* r;
    std::string channel;
  } steps[] = {{&sc.v1, "one"}, {&sc.v2, "two"}};
  for (const auto& step : steps) {
    plan p;
    script(*step.r, step.channel, rng, p);
    const int took = converge(root, step.channel, client, failures);
    ASSERT_GT(took, 0) << "no run of " << kMaxRuns << " towards " << step.channel << " succeeded";
    runs += took;
    EXPECT_EQ(InstalledTree(root), TreeOf(*step.r))
        << DescribeDiff(InstalledTree(root), TreeOf(*step.r));
    EXPECT_EQ(InstalledManifestBytes(root), step.r->manifestBytes);
    EXPECT_EQ(Leftovers(root), std::vector<std::string>{});

    // Which scripted faults were served: those within the requests each key received.
    std::map<std::string, int> asked;
    for (const testenv::Request& req : server.Requests()) ++asked[req.key];
    for (const auto& [key, kinds] : p) {
      for (int i = 0; i < std::min(asked[key], kScript); ++i) {
        if (kinds[i]) ++injected[*kinds[i]];
      }
    }
    requests += static_cast<int64_t>(server.Requests().size());
    server.ClearRequests();
  }

  int total = 0;
  std::string byKind;
  for (const auto& [k, n] : injected) {
    byKind += fmt::format(" {} {};", nameOf(k), n);
    total += n;
  }
  std::string failed;
  for (const auto& [what, n] : failures) failed += fmt::format(" {}x \"{}\";", n, what);
  const int64_t faulty = client->objectBytes.load();
  fmt::print(
      "{} requests, {} faults ({:.1f}%):{} {} runs to converge, failed runs:{} chunk bytes {} "
      "against {} clean (ratio {:.3f})\n",
      requests, total, 100.0 * total / static_cast<double>(requests), byKind, runs,
      failed.empty() ? " none;" : failed, faulty, clean,
      static_cast<double>(faulty) / static_cast<double>(clean));
  EXPECT_GE(total, requests / 10) << "the faults are not rare";
  EXPECT_LE(faulty * 2, clean * 3) << "at most 1.5 times the clean figure";
  // Every kind of fault occurred.
  EXPECT_EQ(injected.size(), static_cast<size_t>(kind::kCount));
}

}  // namespace
}  // namespace reliability
