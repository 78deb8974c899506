// What the launcher remembers of signed channels: the highest pointer sequence it has accepted
// per channel, in state/channels.json. A channel with a record has been seen signed, so its
// pointer must be signed from then on, and its sequence may never go back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/layout.h"

namespace patch {

struct channelRecord {
  std::string Name;      // "name"
  int64_t Sequence = 0;  // "sequence": the highest accepted, at least 1
  // "key": key id of the key that signed that pointer; empty for a signature file without one
  // (the root key of a store from before key ids). A delegation that revokes the key, or a root
  // statement that replaces the root, resets the record (patch/trust.h).
  std::string Key;
};

// The file's content: {"channels":[{"name":"stable","sequence":12}, ...]}.
struct channelRecords {
  std::vector<channelRecord> Channels;  // "channels"
};

// The records, and why the file was not usable if it was there but damaged (not JSON, wrong
// types, a sequence below 1). A damaged file counts as empty: it must not lock the player out of
// updates for ever, and it is written afresh by the next accepted signed pointer.
struct loadedChannels {
  channelRecords records;
  std::optional<base::Error> damaged;
};

[[nodiscard]] loadedChannels loadChannels(const Layout& l);

// The highest sequence accepted for channel; 0 when it has never been seen signed.
int64_t sequenceOf(const channelRecords& r, std::string_view channel);

// Sets channel's sequence and signing key id in r and writes the whole file with atomicWrite.
[[nodiscard]] base::Status recordSequence(const Layout& l, channelRecords& r,
                                          std::string_view channel, int64_t sequence,
                                          std::string_view keyId = {});

}  // namespace patch
