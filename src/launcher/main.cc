#include <cstdio>

#include "launcher/build_info.h"

int main() {
  std::printf("RoDizudizi %.*s\n", static_cast<int>(launcher::BuildVersion().size()),
              launcher::BuildVersion().data());
  return 0;
}
