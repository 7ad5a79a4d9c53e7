// Makes every later thread start fail, for tests of what code does when it cannot get one.
// It is process-wide and not undone: call it in a death test's child.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace bm::testing {

// Whether refuseNewThreads can work here at all; tests that need it are skipped elsewhere.
inline constexpr bool kCanRefuseNewThreads =
#if defined(__GLIBC__)
    true;
#else
    false;
#endif

// False where it cannot be arranged.
inline bool refuseNewThreads() {
#if defined(__GLIBC__)
  // No address space holds a stack this large, so pthread_create fails with EAGAIN.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool refused = pthread_attr_setstacksize(&attributes, std::size_t{1} << 46) == 0 &&
                 pthread_setattr_default_np(&attributes) == 0;
  pthread_attr_destroy(&attributes);
  return refused;
#else
  return false;
#endif
}

}  // namespace bm::testing
