#pragma once

#include <cstdio>
#include <cstdlib>

/// Fails the fuzz run when a property does not hold; kept in release builds, unlike assert.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (const bool fuzz_check_holds = (condition); !fuzz_check_holds) {                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
