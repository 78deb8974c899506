// The chunk path of the download client: the turns that calls for one chunk take, the part files
// its parts folders may hold, and how a whole object is judged.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace patch {

// What a check finds in a chunk object once it is whole: the chunk, or damage, with what is
// wrong for the message (its bytes are then forgotten and the part file deleted).
struct objectVerdict {
  std::optional<std::string> damage;  // none: good

  static objectVerdict good() { return {}; }
  static objectVerdict damaged(std::string what) { return {std::move(what)}; }
  [[nodiscard]] bool ok() const { return !damage; }
};

// The getChunk calls of each hash: the one whose turn it is and those waiting. Any thread.
class chunkTurns {
  // One hash's calls.
  struct state {
    bool busy = false;
    int waiters = 0;
  };
  using stateMap = std::map<std::string, state, std::less<>>;

 public:
  // The turn at one hash, held until it is passed on (at the latest when it ends).
  class turn {
   public:
    turn(turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), it_(other.it_) {}
    turn& operator=(turn&&) = delete;
    ~turn() { pass({}); }

    // Passes the turn to a waiting call, or ends it; unlessAwaited runs first, under the lock,
    // when no call waits. Only the first call does anything.
    void pass(const std::function<void()>& unlessAwaited);

   private:
    friend class chunkTurns;
    turn(chunkTurns* turns, stateMap::iterator it) : turns_(turns), it_(it) {}

    chunkTurns* turns_;  // null once passed
    stateMap::iterator it_;
  };

  // Waits for the turn at hash; none when ctx is cancelled first.
  [[nodiscard]] std::optional<turn> take(const base::Context& ctx, std::string_view hash)
      EXCLUDES(mu_);
  // How many calls wait for their turn at hash.
  [[nodiscard]] int waiters(std::string_view hash) const EXCLUDES(mu_);

 private:
  // Held while a turn passes, which may delete part files; no other lock of the fetcher is taken
  // while it is held.
  mutable base::Mutex mu_;
  std::condition_variable_any done_;
  stateMap turns_ GUARDED_BY(mu_);  // an entry lives while a call holds or waits for its turn
};

// The part files that the parts folders of one fetcher may hold, as far as it knows them. The
// first look at a folder makes and lists it; from then on only the part files that listing showed
// or that calls noted count, so a chunk without one costs no lookup. Any thread.
class partsIndex {
 public:
  // Whether partsDir may hold a part file of hash; makes and lists the folder at its first call.
  [[nodiscard]] base::Result<bool> mayHave(std::string_view partsDir, std::string_view hash)
      EXCLUDES(mu_);
  // Notes that partsDir may now hold a part file of hash.
  void note(std::string_view partsDir, std::string_view hash) EXCLUDES(mu_);

 private:
  struct folder {
    bool listed = false;  // false: unknown, every call looks for its part file
    std::set<std::string, std::less<>> hashes;  // of the part files it may hold
  };

  base::Mutex mu_;  // taken with no other lock of the fetcher held
  std::map<std::string, folder, std::less<>> folders_ GUARDED_BY(mu_);
};

}  // namespace patch
