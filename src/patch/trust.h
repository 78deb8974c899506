// The launcher's trust in the store's keys: which key is root now and which release keys the
// root delegates, learnt by walking the store's trust files (patch/trust_files.h) forward from
// what the launcher verified before, and kept in state/trust.json so that it never goes back,
// not even when an older launcher executable is put back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patch/layout.h"

namespace patch {

struct updater;
struct deadline;

inline constexpr std::string_view kTrustName = "trust.json";
// Most root statements read in one run. Each is a rotation of the offline root key, so a real
// store has a handful; a store with more than this at once is refused until the next run, which
// goes on from the last one verified.
inline constexpr int kMaxRootSteps = 16;
// Most root keys and revoked key ids remembered; the oldest are forgotten first.
inline constexpr size_t kMaxRootsKept = 64;
inline constexpr size_t kMaxRevokedKept = 256;

// state/trust.json.
struct trustRecord {
  // "roots": the root keys followed, 64 hexadecimal digits each, oldest first; the last is the
  // current root. The launcher's own key must be among them, or the record is another store's.
  std::vector<std::string> Roots;
  // "rootVersion": the current root's version; 0 while no root statement has named it (then
  // it counts as version 1).
  int64_t RootVersion = 0;
  int64_t Delegation = 0;            // "delegation": version of the delegation in force, 0: none
  std::vector<std::string> Keys;     // "keys": its release keys, 64 hexadecimal digits each
  std::string Expires;               // "expires": its expiry
  std::vector<std::string> Revoked;  // "revoked": key ids once trusted and no longer
};

// One check's trust: loaded once, changed by the walk, which runs at most once per check.
struct trustState {
  trustRecord rec;
  std::string root;     // the current root key, 32 bytes
  bool walked = false;  // the store's trust files were read in this check
};

// state/trust.json.
std::string trustPath(const Layout& l);

// The record in the state folder, or a fresh one from the launcher's own key (u.o.PubKey) when
// there is none, it is damaged, or it belongs to another root key (each of the last two logged).
[[nodiscard]] trustState loadTrust(updater& u);

// Checks a signature file of the store over bytes: it must be a valid signature by the current
// root key or by a release key that the delegation in force lists (and that has not expired).
// Before the first check that needs them in a run (a signature that names its key, or a launcher
// that has seen trust files before) the store's trust files are walked from base at: root
// statements one version after the other, each signed by the root before it and its own new key,
// then the delegation, signed by the current root; what is verified is recorded at once, and a
// revoked key's record of the highest pointer sequence (channels.h) is reset. Gives the key id
// that signed; a signature that does not verify gives invalid as the error, a key that is not
// trusted "<what> is signed by key <id>, which ..." naming it revoked or not listed.
[[nodiscard]] base::Result<std::string> verifySignature(
    updater& u, trustState& t, const base::Context& ctx, const deadline& by, size_t at,
    std::string_view bytes, std::string_view sigFile, std::string_view what,
    std::string_view invalid);

}  // namespace patch
