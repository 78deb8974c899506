#include "platform/platform.h"

namespace platform {

// Large pages on Windows need a privilege that players' accounts lack and memory reserved up
// front; ordinary pages it is.
void AdviseLargePages(void*, size_t) {}

}  // namespace platform
