// Update planning: what a run has to build, what it has to delete, and which chunks it can copy
// from intact installed files instead of downloading them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "patch/layout.h"
#include "patch/manifest.h"

namespace patch {

struct updater;

// Where a local copy of a chunk can be read: an installed file (intact, or of the right size but
// damaged) or a staged file, and the chunk's offset in it. Every copy is checked against the
// chunk's hash before use.
struct source {
  std::string path;  // dest of the installed file
  int64_t off = 0;
};

// A patch chosen for a changed file: applied to the installed file at from, it makes the new
// file. The build falls back on the file's chunks when it fails.
struct patchSource {
  Patch p;
  // dest of an intact installed file whose SHA-256 is p.From; empty for a patch from nothing
  std::string from;
};

// What planning decided. Handed to the build and the commit, which only read it; the build's
// workers read sources concurrently without a lock.
struct planResult {
  std::vector<File> changed;  // entries of the new manifest to build, in its order
  std::vector<File> removed;  // installed entries to delete, in no defined order
  // chunk hash -> first local copy, from intact files before damaged ones
  std::unordered_map<Hash, source> sources;
  // destRel of a changed file -> the patch to build it from: one whose old file is installed
  // intact (or that needs none) and which costs less than the compressed chunks the file still
  // lacks (those no local copy offers).
  std::unordered_map<std::string, patchSource> patches;
};

struct planSettings {
  // Installed files count as intact only when their content has the installed SHA-256.
  bool verify = false;
  // Whether the file system of the install root ignores letter case in names. Unset: asked of
  // the disk (ignoresCase) once a rename by letter case alone makes it matter.
  std::optional<bool> ignoreCase;
};

// Compares the installed manifest (or none) with the new one and with what lies on disk. Reads
// metadata, and contents where the rules need them; changes nothing and never fails: whatever
// cannot be read counts as absent or damaged, which only means more work.
//
// A release that renames a file by letter case alone leaves the old name out of the removed list
// where the file system ignores case: there both names are one file, which the commit replaces
// in place, and deleting the old name would delete the newly installed file.
[[nodiscard]] planResult plan(const Layout& l, const planSettings& s,
                              const std::optional<Manifest>& installed, const Manifest& next);

// plan with the run's layout and Verify option.
[[nodiscard]] planResult plan(const updater& u, const std::optional<Manifest>& installed,
                              const Manifest& next);

// True when the file at path can be read to its end and its SHA-256 equals want. Streams the
// file; any open or read failure is a no.
[[nodiscard]] bool hashOK(std::string_view path, const Hash& want);

// True when the file system holding the entry name in dir finds it under another letter case
// too. The entry must exist and its name must hold an ASCII letter; false otherwise.
[[nodiscard]] bool ignoresCase(std::string_view dir, std::string_view name);

}  // namespace patch
