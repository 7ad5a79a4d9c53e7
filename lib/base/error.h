// Error values: every failure in bm is an Error returned in a Result, never an exception.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace bm {

// The few failures that code must recognise after wrapping. People read the message; code
// branches on the kind. Wrapping keeps the inner kind.
enum class ErrorKind {
  kOther,                // any failure that no caller needs to tell apart
  kCanceled,             // the Context was cancelled ("context canceled")
  kDeadlineExceeded,     // the Context's deadline passed ("context deadline exceeded")
  kAuthUnavailable,      // sign-in, storage or refresh failed; the text says no more
  kEndpointUnavailable,  // like kAuthUnavailable, but the endpoint itself was failing
  kStoreBusy,            // the credential store lock is held by someone else
  kSessionNotFound,      // the MCP server no longer knows the session (HTTP 404 with an id)
  kConnectionClosed,     // the MCP connection had already failed before this request
  kRejectedByTransport,  // an MCP request failed below the JSON-RPC layer
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // "<context>: <message>", keeping this error's kind.
  Error wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message_;
    return Error(std::move(text), kind_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace bm

#define BM_CONCAT_INNER_(a, b) a##b
#define BM_CONCAT_(a, b) BM_CONCAT_INNER_(a, b)

// BM_TRY(auto value, expression);  evaluates a Result<T> once; on failure returns its error
// from the enclosing function, else moves the value into the left side.
#define BM_TRY(lhs, expr) BM_TRY_IMPL_(BM_CONCAT_(bm_try_, __COUNTER__), lhs, expr)
#define BM_TRY_IMPL_(tmp, lhs, expr)                                    \
  auto tmp = (expr);                                                    \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// BM_TRY_VOID(expression);  for a Result<void>.
#define BM_TRY_VOID(expr) BM_TRY_VOID_IMPL_(BM_CONCAT_(bm_try_, __COUNTER__), expr)
#define BM_TRY_VOID_IMPL_(tmp, expr) \
  auto tmp = (expr);                 \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error())

// BM_TRY_CTX(lhs, expr, "context"): like BM_TRY, prefixing the error with "context: ".
#define BM_TRY_CTX(lhs, expr, context) \
  BM_TRY_CTX_IMPL_(BM_CONCAT_(bm_try_, __COUNTER__), lhs, expr, context)
#define BM_TRY_CTX_IMPL_(tmp, lhs, expr, context)                          \
  auto tmp = (expr);                                                       \
  if (!tmp.has_value()) return std::unexpected(tmp.error().wrap(context)); \
  lhs = std::move(*tmp)
