// Sets the process's local time zone (TZ) for one scope and restores the previous one.
// POSIX only: Windows takes the zone from the system's settings, which TZ does not change.
#pragma once

#if !defined(_WIN32)

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace bm::testing {

class ScopedTimeZone {
 public:
  // `rule` is a POSIX TZ value such as "CET-1CEST,M3.5.0,M10.5.0/3"; it needs no zone files.
  explicit ScopedTimeZone(const std::string& rule) {
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", rule.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace bm::testing

#endif
