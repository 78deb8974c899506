// What the fuzz targets share: a check that stops the run with a message when a property fails.
#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts (and so makes libFuzzer save the input) when cond is false.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
