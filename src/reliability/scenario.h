// Two releases of a small game for the reliability tests, and the trees they install.
//
// Release "1" has a few hundred small files in nested folders, a launch script and the self
// file. Release "2" renames, removes, changes and adds some of them, empties one and turns the
// launch script and the self file into new versions, and turns a file into a folder and a folder
// into a file, so an update between the two exercises every kind of commit step in both
// directions.
#pragma once

#include <string>
#include <vector>

#include "testing/store_builder.h"

namespace reliability {

using testenv::Tree;

struct Scenario {
  testenv::Release v1;
  testenv::Release v2;
  // Paths (below the game folder) of ordinary files of each kind in the update from 1 to 2.
  std::vector<std::string> changed;  // in both, with other bytes
  std::vector<std::string> removed;  // only in 1
  std::vector<std::string> added;    // only in 2, new bytes
  std::vector<std::string> renamed;  // only in 2, the bytes of a removed file of 1
};

inline constexpr int kChunkSize = 256;
inline constexpr char kLaunch[] = "bin/game.sh";

// The two releases, the same for the same arguments. Of every `every` files of release 1, one is
// removed, one renamed and one changed; files / every files are added.
Scenario MakeScenario(int files, unsigned seed, int every = 20);

// What installing r leaves below the install root, the state folder aside.
Tree TreeOf(const testenv::Release& r);

// Every file below root except those in the state folder.
Tree InstalledTree(const std::string& root);

// The names of the state folder's work areas that are present below root: "staging", "parts",
// "backup", "journal.json", "installed.next.json". Empty after a finished update.
std::vector<std::string> Leftovers(const std::string& root);

// The bytes of root's state/installed.json, or "" when it cannot be read.
std::string InstalledManifestBytes(const std::string& root);

// A short text naming the first few rels where got differs from want, for failure messages.
std::string DescribeDiff(const Tree& got, const Tree& want);

// A folder in memory (/dev/shm) for install roots that many runs rewrite, or "" (TMPDIR) where
// there is none. Tests that kill processes need the disk's speed there, not its durability: a
// killed process loses nothing that the page cache holds.
std::string MemoryScratch();

// The exit code the launch script of release r ends with.
int LaunchExitCode(const testenv::Release& r);

// The manifest entry of path in r; aborts the test program when there is none.
const patch::File& FileOf(const testenv::Release& r, const std::string& path);

}  // namespace reliability
