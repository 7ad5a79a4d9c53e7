// Streamable HTTP connection: message POSTs, status and session-id checks, JSON and event
// stream answers, answers to the server's requests, the closing DELETE and cancel notices.
#include "internal/connection.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/base/quote.h"
#include "lib/mcp/sse_reader.h"

namespace bm::mcp {

namespace {

using namespace std::chrono_literals;

// The largest JSON answer read into memory, the same bound as one event of a stream.
constexpr std::size_t kMaxBodyBytes = SseReader::kDefaultMaxEventBytes;
// Bodies the client does not use (error pages, answers to notifications) are read this far
// so that the connection can be kept for the next request.
constexpr std::size_t kMaxDrainBytes = 1 << 20;
// The closing DELETE and a cancel notice each get this long, whatever the caller's context.
constexpr auto kCourtesyTimeout = 5s;

// Every error from one exchange starts with this layer: "sending " followed by the method as
// quote() renders it, so a failed tools/call reads "sending " plus the quoted "tools/call", then
// the cause.
std::string summaryOf(std::string_view method) { return "sending " + quote(method); }

// The read's outcome is ignored because nobody uses the bytes, and the body is closed even when
// that read failed or stopped at the 1 MiB bound.
void drain(http::Body& body) {
  (void)http::readAll(body, kMaxDrainBytes);
  body.close();
}

// Any 2xx counts as delivered; send() separately warns on a 2xx other than 202 or 204.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// These statuses become kRejectedByTransport errors without the body being looked at, so a
// JSON-RPC error inside a 503 body is never reported.
bool isTransient(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A status with no known phrase, such as 599, is named by its number: "status 599".
std::string reasonOf(int status) {
  std::string_view phrase = http::reasonPhrase(status);
  if (phrase.empty()) return "status " + std::to_string(status);
  return std::string(phrase);
}

// Used once a message of ours could not be delivered; the kConnectionClosed kind lets call() pass
// the error on without adding its own layer.
Error connectionClosed(std::string_view method, const Error& cause) {
  return Error(
      "connection closed: calling " + quote(method) + ": client is closing: " + cause.message(),
      ErrorKind::kConnectionClosed);
}

// Counts the cancel notices still being sent, for waitForBackgroundSends.
struct BackgroundSends {
  std::mutex mu;
  std::condition_variable cv;
  // Raised before a sender thread is created, so waitForBackgroundSends cannot see zero while a
  // thread is still starting.
  int running = 0;

  // A function-local static is initialized once even when several threads call this at the same
  // time.
  static BackgroundSends& instance() {
    // Never destroyed: a detached sender may still finish while the process exits.
    static BackgroundSends* sends = new BackgroundSends();
    return *sends;
  }
  void begin() {
    std::lock_guard lock(mu);
    ++running;
  }
  // Each begin() is paired with exactly one end(): the sender thread's own, or the one in the
  // catch when no thread could be started.
  void end() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
};

}  // namespace

std::variant<json::Value, RpcError> answerServerRequest(std::string_view method) {
  if (method == "ping") return json::Value(json::Object{});
  if (method == "roots/list") return json::Value(json::Object{{"roots", json::Array{}}});
  if (method == "sampling/createMessage") {
    return RpcError{kSamplingUnsupported, "client does not support CreateMessage", {}};
  }
  if (method == "elicitation/create") {
    return RpcError{kInvalidParams, "client does not support elicitation", {}};
  }
  // Every other method, the empty one included, is refused as unknown.
  return RpcError{kMethodNotFound, "method not found", {}};
}

bool waitForBackgroundSends(std::chrono::milliseconds timeout) {
  BackgroundSends& sends = BackgroundSends::instance();
  std::unique_lock lock(sends.mu);
  // With the predicate, the wait returns at once when nothing runs and yields the predicate's
  // value at the timeout, so a notice that ended just before the wait still counts.
  return sends.cv.wait_for(lock, timeout, [&] { return sends.running == 0; });
}

Connection::Connection(std::string endpoint, std::shared_ptr<http::Transport> transport,
                       WarningSink warn)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)), warn_(std::move(warn)) {}

void Connection::reset() {
  protocolVersion_.clear();
  sessionId_.reset();
  // Clearing this lets close() send a DELETE again for an id the next session receives.
  sessionLost_ = false;
  failed_.reset();
}

Result<Connection::Reply> Connection::exchange(const Context& context, std::string_view method,
                                               json::Value params,
                                               std::optional<std::string_view> revision) {
  // After a failed answer to a server request, every exchange is refused until reset(), with that
  // failure as its cause.
  if (failed_) return fail(connectionClosed(method, *failed_));
  if (auto ended = context.err()) return fail(*ended);  // nothing sent, nothing to cancel
  // The id is taken only after both checks, so a refused exchange uses none; ids start at 1 and
  // rise by one per attempt, whatever its outcome.
  std::int64_t id = nextId_++;
  auto reply = exchangeOnce(context, id, method, std::move(params), revision);
  if (reply) return reply;
  // The context is checked after the failure: a failure caused by the context ending is reported
  // as the bare context error, not as the transport error it caused.
  if (auto ended = context.err()) {
    // The server may still be working on it; tell it to stop. A client must never cancel
    // its "initialize" request, so that one is left alone.
    if (method != "initialize") cancelInBackground(id, *ended);
    return fail(*ended);
  }
  return fail(std::move(reply).error());
}

Result<json::RawValue> Connection::call(const Context& context, std::string_view method,
                                        json::Value params,
                                        std::optional<std::string_view> revision) {
  auto reply = exchange(context, method, std::move(params), revision);
  if (!reply) {
    const Error& error = reply.error();
    // These three kinds pass through without the method layer so callers can still match them; any
    // other failure becomes `calling "<method>": ` followed by the exchange error.
    if (error.is(ErrorKind::kCanceled) || error.is(ErrorKind::kDeadlineExceeded) ||
        error.is(ErrorKind::kConnectionClosed)) {
      return fail(error);
    }
    return fail(error.wrap("calling " + quote(method)));
  }
  if (auto* error = std::get_if<RpcError>(&*reply)) {
    // The server's JSON-RPC error keeps only its message, with control characters escaped; its
    // code and data are dropped.
    return fail("calling " + quote(method) + ": " + escapeControls(error->message));
  }
  return std::get<json::RawValue>(std::move(*reply));
}

Result<void> Connection::notify(const Context& context, std::string_view method,
                                json::Value params) {
  if (failed_) return fail(connectionClosed(method, *failed_));
  auto sent =
      send(context, makeNotification(std::string(method), std::move(params)), summaryOf(method));
  if (!sent) {
    // No cancel notice here: a notification has no id to cancel, so only the error is swapped for
    // the context's.
    if (auto ended = context.err()) return fail(*ended);
  }
  return sent;
}

void Connection::close() {
  // No DELETE when the server never sent an id, or when a 404 showed it no longer knows the id.
  if (!sessionId_ || sessionLost_) return;
  http::Request request;
  request.method = "DELETE";
  request.url = endpoint_;
  request.headers.set("Mcp-Session-Id", *sessionId_);
  if (!protocolVersion_.empty()) request.headers.set("Mcp-Protocol-Version", protocolVersion_);
  // Its own limit: the session is ended even when the caller's context is already over.
  request.context = Context::background().withTimeout(kCourtesyTimeout);
  // The id is cleared before sending, so a second close() does nothing even when this DELETE fails
  // or times out.
  sessionId_.reset();
  auto response = http::Client(*transport_).send(request);
  if (response) drain(*response->body);
}

Result<Connection::Reply> Connection::exchangeOnce(const Context& context, std::int64_t id,
                                                   std::string_view method, json::Value params,
                                                   std::optional<std::string_view> revision) {
  std::string summary = summaryOf(method);
  Message request = makeRequest(id, std::string(method), std::move(params));
  BM_TRY(http::Response response, post(context, request, summary, revision));
  std::string mediaType = response.mediaType();
  // The answer is read by its media type; any other type on a 2xx is drained and fails naming the
  // type.
  if (mediaType == "application/json") return readJson(context, response, id, method);
  if (mediaType == "text/event-stream") return readStream(context, response, id, method);
  drain(*response.body);
  return fail(summary + ": unsupported content type " + quote(mediaType));
}

http::Request Connection::buildPost(const Message& message, std::string body,
                                    std::optional<std::string_view> revision,
                                    const Context& context) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json, text/event-stream");
  // An explicit revision overrides the agreed one; before the handshake protocolVersion_ is empty
  // and no version header is sent.
  std::string version = revision ? std::string(*revision) : protocolVersion_;
  if (!version.empty()) request.headers.set("Mcp-Protocol-Version", version);
  if (sessionId_) request.headers.set("Mcp-Session-Id", *sessionId_);
  // Only under the discovery revision, and only for requests and notifications: a tools/call whose
  // params name "search" carries Mcp-Method "tools/call" and Mcp-Name "search".
  if (version == kDiscoveryRevision && !message.isResponse()) {
    request.headers.set("Mcp-Method", message.method);
    if (message.method == "tools/call" && message.params && message.params->isObject()) {
      const json::Value* name = message.params->asObject().find("name");
      if (name && name->isString()) request.headers.set("Mcp-Name", name->asString());
    }
  }
  request.body = std::move(body);
  request.context = context;
  return request;
}

Result<http::Response> Connection::post(const Context& context, const Message& message,
                                        std::string_view summary,
                                        std::optional<std::string_view> revision) {
  auto text = encode(message);
  if (!text) return fail(text.error().wrap(summary));
  auto response =
      http::Client(*transport_).send(buildPost(message, std::move(*text), revision, context));
  // A failure with no HTTP response at all is also classed kRejectedByTransport.
  if (!response) {
    return fail(
        Error(std::string(summary) + ": rejected by transport: " + response.error().message(),
              ErrorKind::kRejectedByTransport));
  }
  int status = response->status;
  if (isSuccess(status)) {
    // The first 2xx that carries an id sets it; the same id later is accepted, a different one
    // fails. Ids on non-2xx answers are ignored.
    if (auto id = response->headers.get("Mcp-Session-Id")) {
      if (sessionId_ && *sessionId_ != *id) {
        drain(*response->body);
        return fail("mismatching session IDs " + quote(*sessionId_) + " and " + quote(*id));
      }
      sessionId_ = *id;
    }
    return std::move(*response);
  }

  // A non-2xx body is read (up to 1 MiB) and closed before the status is judged, so the connection
  // can be reused.
  auto body = http::readAll(*response->body, kMaxDrainBytes);
  response->body->close();
  std::string reason = reasonOf(status);
  if (isTransient(status)) {
    return fail(Error("rejected by transport: " + std::string(summary) + ": " + reason,
                      ErrorKind::kRejectedByTransport));
  }
  // This comes before the 404 check, so a 404 whose body is a JSON-RPC error is reported as
  // rejected by transport and does not mark the session lost.
  if (body) {
    auto answer = decode(*body);
    if (answer && answer->isResponse() && answer->error) {
      return fail(Error(std::string(summary) + ": " + escapeControls(answer->error->message) +
                            ": rejected by transport: " + reason,
                        ErrorKind::kRejectedByTransport));
    }
  }
  // A 404 means the session is gone only when an id is held; sessionLost_ then makes close() skip
  // its DELETE.
  if (status == 404 && sessionId_) {
    sessionLost_ = true;
    return fail(Error(std::string(summary) + ": failed to connect (session ID: " +
                          escapeControls(*sessionId_) + "): session not found",
                      ErrorKind::kSessionNotFound));
  }
  // Other statuses give the summary plus the reason, e.g. a 400 without a JSON-RPC body gives the
  // summary, then ": ", then the phrase reasonPhrase gives for 400.
  return fail(std::string(summary) + ": " + reason);
}

Result<void> Connection::send(const Context& context, const Message& message,
                              std::string_view summary) {
  // Without an explicit revision the header uses the agreed protocolVersion_.
  BM_TRY(http::Response response, post(context, message, summary, std::nullopt));
  // For example, a 200 writes "unexpected status code 200 from non-call" and the send still
  // succeeds.
  if (response.status != 202 && response.status != 204) {
    warn("unexpected status code " + std::to_string(response.status) + " from non-call");
  }
  drain(*response.body);
  return {};
}

Result<Connection::Reply> Connection::readJson(const Context& context, http::Response& response,
                                               std::int64_t id, std::string_view method) {
  std::string summary = summaryOf(method);
  // Asking for one byte more than the limit tells a body of exactly kMaxBodyBytes (accepted) from
  // a larger one (refused).
  auto body = http::readAll(*response.body, kMaxBodyBytes + 1);
  response.body->close();
  if (!body) return fail(body.error().wrap(summary + ": reading response"));
  if (body->size() > kMaxBodyBytes) {
    return fail(summary + ": response larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  // The text goes into a shared buffer because decode keeps the result as a slice of it.
  auto message = decode(std::make_shared<const std::string>(std::move(*body)));
  if (!message) return fail(message.error().wrap(summary));
  BM_TRY(auto reply, take(context, *message, id, method));
  if (reply) return std::move(*reply);
  // A JSON body whose one message was not our answer (another id, a notification, or a server
  // request already answered) ends the exchange here.
  return fail("request terminated without response");
}

Result<Connection::Reply> Connection::readStream(const Context& context, http::Response& response,
                                                 std::int64_t id, std::string_view method) {
  std::string summary = summaryOf(method);
  SseReader reader(*response.body);
  for (;;) {
    auto event = reader.next();
    if (!event) {
      response.body->close();
      // Only an oversized event is an error; any other read failure is treated as the end of the
      // stream.
      if (reader.overflowed()) return fail(event.error().wrap(summary));
      break;  // the stream broke off: it ended before the answer, as below
    }
    if (!*event) break;
    // An unnamed event and one named "message" carry messages; every other name is skipped.
    if (!(*event)->name.empty() && (*event)->name != "message") continue;
    if ((*event)->data.empty()) continue;  // a priming event that only sets an id
    auto message = decode(std::make_shared<const std::string>(std::move((*event)->data)));
    if (!message) {
      response.body->close();
      return fail(message.error().wrap(summary));
    }
    auto reply = take(context, *message, id, method);
    // An error or a reply ends the stream; an empty optional means read the next event.
    if (!reply || *reply) {
      response.body->close();
      if (!reply) return fail(reply.error());
      return std::move(**reply);
    }
  }
  response.body->close();
  // No reconnection is ever attempted: resuming could repeat a tool call.
  if (!reader.lastEventId().empty()) {
    return fail(summary + ": failed to reconnect (session ID: " +
                escapeControls(sessionId_.value_or("")) + "): connection aborted after 0 attempts");
  }
  return fail("request terminated without response");
}

Result<std::optional<Connection::Reply>> Connection::take(const Context& context,
                                                          const Message& message, std::int64_t id,
                                                          std::string_view method) {
  if (message.isResponse()) {
    // answers() compares integer ids, so a response with the string id "1" does not answer request
    // 1.
    if (!message.answers(id)) return std::optional<Reply>();  // not ours: keep reading
    if (message.error) return std::optional<Reply>(*message.error);
    return std::optional<Reply>(*message.result);
  }
  // Notifications arriving while the client waits, such as progress, are dropped.
  if (message.isNotification()) return std::optional<Reply>();
  auto answered = answer(context, message);
  if (!answered) {
    // Storing the failure makes every later exchange and notification on this connection fail
    // until reset().
    failed_ = answered.error();
    return fail(connectionClosed(method, answered.error()));
  }
  return std::optional<Reply>();
}

Result<void> Connection::answer(const Context& context, const Message& request) {
  auto outcome = answerServerRequest(request.method);
  Message reply = [&] {
    if (auto* error = std::get_if<RpcError>(&outcome)) {
      return makeError(request.id, std::move(*error));
    }
    return makeResult(request.id, std::get<json::Value>(outcome));
  }();
  // The response echoes the request's id and goes through send(), so its status rules and
  // agreed-revision header apply.
  return send(context, reply, "sending response to " + quote(request.method));
}

void Connection::cancelInBackground(std::int64_t id, const Error& why) {
  Message notice = makeNotification(
      "notifications/cancelled",
      json::Object{{"requestId", json::Value::fromInt(id)}, {"reason", why.message()}});
  auto text = encode(notice);
  // A notice that cannot be encoded is dropped silently; it is only a courtesy.
  if (!text) return;
  // The session id and agreed revision are read now, on the caller's thread, and copied into the
  // request.
  http::Request request = buildPost(notice, std::move(*text), std::nullopt,
                                    Context::background().withTimeout(kCourtesyTimeout));
  // The thread owns everything it touches: a copy of the request and a share of the
  // transport, so it stays sound after the connection and its owner are gone.
  BackgroundSends::instance().begin();
  try {
    // The lambda captures its own share of the transport and the moved request, never `this`.
    std::thread([transport = transport_, request = std::move(request)] {
      auto response = http::Client(*transport).send(request);
      if (response) drain(*response->body);
      BackgroundSends::instance().end();
    }).detach();
  } catch (const std::system_error&) {
    BackgroundSends::instance().end();  // no thread to spare: the notice is only a courtesy
  }
}

void Connection::warn(std::string_view line) const {
  // The sink gets the line without a line end; standard error gets it with '\n' added.
  if (warn_) {
    warn_(line);
    return;
  }
  std::cerr << line << '\n';
}

}  // namespace bm::mcp
