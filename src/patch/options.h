// What an update run takes and what it gives back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_client.h"
#include "http/inflight.h"
#include "patch/progress.h"
#include "patch/store.h"

namespace patch {

// Receives one log line of the engine, already formatted. Called from the run's own thread only.
using LogFunc = std::function<void(std::string_view message)>;
// Receives progress reports. Called from the run's thread and from every download worker at
// once, without serialisation: a callback that keeps state between calls protects it itself.
using ProgressFunc = std::function<void(const patch::Progress&)>;
// Called by the commit before journal operation i (from 0); an error aborts the commit.
using BeforeOpFunc = std::function<base::Status(int)>;

// Local copies are read from the page cache and hashed: bound by the processor, so as many run
// at once as it has threads, within these limits (each holds up to one chunk in memory).
inline constexpr int kMinDefaultWorkers = 4;
inline constexpr int kMaxDefaultWorkers = 16;
inline constexpr int kDefaultRetries = 5;
inline constexpr std::chrono::nanoseconds kDefaultBackoff = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kDefaultStall = std::chrono::seconds(30);
inline constexpr int64_t kDefaultLowSpeedLimit = 1024;
inline constexpr std::chrono::nanoseconds kDefaultLowSpeedTime = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultCheckDeadline = std::chrono::seconds(60);
// With a version installed, repeats of a check request whose store cannot be reached at all (the
// name does not resolve, the connection is refused, no route, no network): one quick retry, then
// the installed version starts.
inline constexpr int kUnreachableRetries = 1;

// The settings of one update run. Update takes a copy and fills its unset fields with defaults,
// so the caller's record never changes.
struct Options {
  std::string Root;     // the install root
  std::string BaseURL;  // base address of the release store
  // Further base addresses of the same store, tried in this order after BaseURL: a base that
  // fails is skipped for the rest of the run (fetcher). Empty: BaseURL alone.
  std::vector<std::string> Mirrors;
  std::string Channel;  // release channel; empty: "stable"
  std::string PubKey;   // raw 32-byte Ed25519 key that checks manifest signatures; empty: none
  // Chunks copied from local files at once; below 1: the processor's threads, within
  // [kMinDefaultWorkers, kMaxDefaultWorkers].
  int Workers = 0;
  // Most chunk requests in flight at once; below 1: kMaxInFlight (32). The build runs the larger
  // of Workers and Downloads tasks, and fewer requests while the server shows it is overloaded.
  int Downloads = 0;
  std::shared_ptr<http::HttpClient> Client;  // client for every request; null: a new default client
  bool Verify = false;  // planning hashes installed files instead of trusting their size
  int64_t MaxRate = 0;  // bytes per second received by all downloads together; 0: no limit
  int Retries = 0;      // further attempts of a failed download; below 1: 5
  std::chrono::nanoseconds Backoff{
      0};                             // first pause between attempts, doubling; below 1 ns: 500 ms
  std::chrono::nanoseconds Stall{0};  // longest silence of a download; below 1 ns: 30 s
  // A download slower than LowSpeedLimit bytes/s for LowSpeedTime on end is given up (and
  // retried) as "the server is too slow"; a real slow line passes, a trickling server does not.
  int64_t LowSpeedLimit = 0;                 // below 1: 1024 bytes/s
  std::chrono::nanoseconds LowSpeedTime{0};  // below 1 ns: 30 s
  // With a version installed, the longest the check may take: channel pointer, manifest and
  // signatures together, every attempt and wait included. Past it the run fails with "the
  // server is too slow" and the installed version starts. Below 1 ns: 60 s.
  std::chrono::nanoseconds CheckDeadline{0};
  // With a public key: refuse channel pointers without a signature from the start, instead of
  // only once the channel has been seen signed. Without a key every update is refused.
  bool RequireSignedChannels = false;
  ProgressFunc Progress;              // progress reports; empty: none
  LogFunc Log;                        // log lines; empty: dropped
  BeforeOpFunc BeforeOp;              // hook of the commit; empty: not called

  // Fills the unset fields, in this order: Channel, Workers, Downloads, Retries, Backoff, Stall,
  // LowSpeedLimit, LowSpeedTime, CheckDeadline, Client, Log.
  void defaults();
};

// What a successful run did: the Result of Update. Named UpdateResult because patch::Result is
// already the errors-as-values alias for std::expected.
struct UpdateResult {
  std::string From;            // installed version at the start; empty when none or unreadable
  std::string To;              // the version the channel names
  bool UpToDate = false;       // nothing to build and nothing to delete
  int FilesChanged = 0;        // files built and installed
  int FilesRemoved = 0;        // installed files deleted
  int64_t Downloaded = 0;      // bytes received from the chunk store, retries and damage included
  int64_t Reused = 0;          // chunk bytes copied locally (installed or staged files)
  bool SelfUpdated = false;    // the launcher's own executable was replaced
  int64_t PlanTotalBytes = 0;  // sum of the sizes of the changed files
};

}  // namespace patch
