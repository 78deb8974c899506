#include "launcher/handoff.h"

namespace launcher {

std::optional<int> handOff(const handOffInput&) {
  // The update engine is not connected yet: the installed game starts as it is, silently.
  return std::nullopt;
}

}  // namespace launcher
