// What the tests need of the system beyond platform.h: one implementation per system
// (system_linux.cc, system_windows.cc), chosen by CMake.
#pragma once

#include <optional>
#include <string>

namespace testenv {

// Sets the environment variable name to value, or removes it when value is empty, and lets the
// C library read TZ again.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// The permission bits of a file (rwx for owner, group, others); none where the system has no such
// bits (Windows) or the file cannot be read.
std::optional<unsigned> ModeBits(const std::string& path);

}  // namespace testenv
