// Listing a game folder for a release.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace publish {

// One file to publish.
struct SourceFile {
  std::string path;  // the manifest's path: "/"-joined below the game folder, or the self file's
  std::string disk;  // where to read it
  bool self = false;
};

// Every regular file below root, sorted by the bytes of path. Symbolic links are followed when
// they lead to a file or folder inside root; one that leads outside, dangles or loops is refused,
// and so is anything that is neither a file nor a folder. The walk goes on past those, and the
// error names each (the first 20, and how many more). Names are not checked here: the manifest's
// own rules do that. Folders that hold nothing at all go into emptyDirs, when given, as "/"-joined
// paths in byte order: the release lists them, as no file's path makes them.
[[nodiscard]] base::Result<std::vector<SourceFile>> WalkGame(
    std::string_view root, std::vector<std::string>* emptyDirs = nullptr);

// Whether path is dir or lies below it, with links, "." and ".." resolved as far as path exists.
bool Inside(std::string_view path, std::string_view dir);

}  // namespace publish
