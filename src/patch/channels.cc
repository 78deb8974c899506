/*
 * Keeps the per-channel record of accepted sequences as one JSON document. The records from
 * loadChannels are searched by sequenceOf and edited in memory by recordSequence, which then
 * rewrites the whole file. So recordSequence needs the full loaded set: a channel absent from it
 * is gone from disk afterwards.
 */
#include "patch/channels.h"

#include "base/json.h"
#include "platform/platform.h"

namespace patch {

template <typename V>
void JsonFields(V& v, channelRecord& c) {
  v("name", c.Name);
  v("sequence", c.Sequence);
  v("key", c.Key, base::json::kOmitEmpty);
}

template <typename V>
void JsonFields(V& v, channelRecords& r) {
  v("channels", r.Channels);
}

namespace {

// Far larger than any real file; a bigger one is damage.
constexpr int64_t kChannelsLimit = 1 << 20;

}  // namespace

loadedChannels loadChannels(const Layout& l) {
  loadedChannels out;
  auto bytes = platform::ReadFile(channelsPath(l), kChannelsLimit);
  if (!bytes) {
    // A missing file is no damage, just empty records; any other read error is reported.
    if (!base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) out.damaged = bytes.error();
    return out;
  }
  if (static_cast<int64_t>(bytes->size()) > kChannelsLimit) {
    out.damaged = base::Errorf("larger than {} bytes", kChannelsLimit);
    return out;
  }
  auto r = base::json::Decode<channelRecords>(*bytes);
  if (!r) {
    out.damaged = std::move(r.error());
    return out;
  }
  // One bad sequence discards every record, since out.records is filled only after the loop. Zero
  // is refused because sequenceOf returns it for an unknown channel.
  for (const channelRecord& c : r->Channels) {
    if (c.Sequence < 1) {
      out.damaged = base::Errorf("channel {} has sequence {}", base::Q(c.Name), c.Sequence);
      return out;
    }
  }
  out.records = std::move(*r);
  return out;
}

int64_t sequenceOf(const channelRecords& r, std::string_view channel) {
  for (const channelRecord& c : r.Channels) {
    if (c.Name == channel) return c.Sequence;
  }
  return 0;
}

base::Status recordSequence(const Layout& l, channelRecords& r, std::string_view channel,
                            int64_t sequence, std::string_view keyId) {
  // Nothing here compares sequences, so the caller must already have refused a lower one.
  bool found = false;
  for (channelRecord& c : r.Channels) {
    if (c.Name == channel) {
      c.Sequence = sequence;
      c.Key = std::string(keyId);
      found = true;
    }
  }
  if (!found) r.Channels.push_back({std::string(channel), sequence, std::string(keyId)});
  if (auto s = platform::MakeDirs(l.state); !s) return s;
  return atomicWrite(channelsPath(l), base::json::Encode(r));
}

}  // namespace patch
