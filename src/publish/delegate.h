// The store's trust files from the publisher's side: the root key's delegation of release keys
// (delegate), handing the root role to a new key (rotate-root), and what release, promote and
// check ask of them. Formats in doc/formats.md; the launcher's side is patch/trust.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/trust_files.h"

namespace publish {

// How long a delegation holds unless told otherwise: the root key comes out of its safe about
// once a year to renew it.
inline constexpr int kDefaultDelegationDays = 365;

// The store's trust files as read and verified on disk.
struct StoreTrust {
  bool present = false;     // the store has a keys/ folder
  int64_t rootVersion = 1;  // of the current root key
  std::string rootKey;      // the current root key (32 bytes); empty when no key is known
  std::optional<patch::Delegation> delegation;
  std::vector<std::string> problems;  // what does not verify, one message each
};

// Reads keys/: the root statements from version 2 on, each signed by the key before it and by
// its own new key, then the delegation, signed by the last root key. anchor is the root key a
// launcher is built with (empty: the chain's own first key); a chain that does not pass through
// it is a problem.
[[nodiscard]] StoreTrust ReadStoreTrust(std::string_view store, std::string_view anchor);

struct DelegateOptions {
  std::string store;
  std::string rootKey;                   // private key of the current root, 32 bytes
  std::vector<std::string> releaseKeys;  // public keys, 32 bytes each
  int expiryDays = kDefaultDelegationDays;
  std::optional<std::chrono::sys_seconds> now;  // the time of writing; none: the clock's
};

struct DelegateSummary {
  patch::Delegation delegation;      // as written
  std::vector<std::string> revoked;  // key ids the previous delegation listed and this one not
};

// Writes the store's next delegation (its signature first, then the file), which lists exactly
// releaseKeys: every key the previous one listed and this one does not is revoked.
[[nodiscard]] base::Result<DelegateSummary> Delegate(const DelegateOptions& o);

struct RotateSummary {
  patch::RootStatement statement;               // as written
  std::optional<patch::Delegation> delegation;  // the delegation signed again by the new root
};

// Writes the next root statement, signed by oldKey (the current root) and newKey, and then the
// delegation in force again, unchanged but signed by newKey: launchers that follow the statement
// refuse a delegation from the root it replaced.
[[nodiscard]] base::Result<RotateSummary> RotateRoot(std::string_view store,
                                                     std::string_view oldKey,
                                                     std::string_view newKey);

// Whether privateKey may sign the store's releases: any key in a store without keys/ (the key is
// then the root), else the current root or a key the delegation in force lists, before it
// expires. The error names the key.
[[nodiscard]] base::Status CheckReleaseKey(std::string_view store, std::string_view privateKey);

// The signature file of bytes made with privateKey for this store: with the key id in a store
// with keys/, the bare form without (which launchers from before key ids read).
[[nodiscard]] base::Result<std::string> SignFor(std::string_view store, std::string_view privateKey,
                                                std::string_view bytes);

// What is wrong with a release's signature file (pointer or manifest) under t, read with the
// launcher's root key as anchor: empty text when it is a valid signature by a key that may sign
// releases (without trust files: the anchor). sigKey and signedKey name the files in the message.
std::string ReleaseSignatureProblem(const StoreTrust& t, std::string_view bytes,
                                    std::string_view sigFile, std::string_view sigKey,
                                    std::string_view signedKey);

// The lines delegate and rotate-root print.
std::string DelegateReport(const DelegateSummary& s);
std::string RotateReport(const RotateSummary& s);

// The parts of a comma-separated list, empty parts left out.
std::vector<std::string_view> SplitList(std::string_view list);

}  // namespace publish
