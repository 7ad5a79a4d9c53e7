// One-line checks of Result values: EXPECT_THAT(r, IsOk()); EXPECT_THAT(r, FailsWith("text")).
#pragma once

#include <gmock/gmock.h>

#include "lib/base/error.h"

namespace bm::testing {

// Works on any value with has_value() and error(), such as a Result; on a failure the listener
// shows the error's message.
MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

// Matches only a failure whose message equals text exactly; a success or any other message is
// explained in the listener.
MATCHER_P(FailsWith, text, "fails with \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().message() == text) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

// Compares kinds only; on a mismatch the listener prints the message and the kind as an integer.
MATCHER_P(FailsWithKind, kind, "fails with the expected kind") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().kind() == kind) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\" of kind "
                   << static_cast<int>(arg.error().kind());
  return false;
}

}  // namespace bm::testing
