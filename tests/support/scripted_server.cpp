// The scripted loopback server: cpp-httplib parses and writes HTTP; this file owns the
// connection loop so that it can count connections and notice a client that went away.
#include "tests/support/scripted_server.h"

// cpp-httplib first: on Windows it brings in Winsock before anything includes windows.h.
#include <httplib.h>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bm::testing {
namespace {

// The few socket calls whose spelling differs between Winsock and POSIX.
using Socket = socket_t;  // cpp-httplib's: SOCKET on Windows, int elsewhere
#if defined(_WIN32)
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kShutBoth = SD_BOTH;
constexpr int kSendFlags = 0;
// Without POLLRDHUP, which WSAPoll does not offer.
constexpr short kClosedEvents = POLLHUP | POLLERR | POLLNVAL;
int pollSockets(pollfd* fds, int count, int timeoutMs) { return ::WSAPoll(fds, count, timeoutMs); }
// Never true, so a failed WSAPoll or send is never retried.
bool interrupted() { return false; }
// A peek after poll reported the socket readable never blocks.
int peekFlags() { return MSG_PEEK; }
// WSAEWOULDBLOCK is the one error a peek treats as no data yet rather than a dead socket.
bool transientError() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
void closeSocket(Socket sock) { ::closesocket(sock); }
#else
constexpr Socket kNoSocket = -1;
constexpr int kShutBoth = SHUT_RDWR;
// A send to a closed peer then fails with EPIPE instead of raising SIGPIPE in the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
// POLLRDHUP reports a peer that shut its writing side even while unread data remains.
constexpr short kClosedEvents = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;
int pollSockets(pollfd* fds, int count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
bool interrupted() { return errno == EINTR; }
// MSG_DONTWAIT keeps the peek from blocking should the data be gone by then.
int peekFlags() { return MSG_PEEK | MSG_DONTWAIT; }
bool transientError() {
#if EAGAIN == EWOULDBLOCK
  // EAGAIN and EWOULDBLOCK are one value here, so one test covers both.
  return errno == EAGAIN || errno == EINTR;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}
void closeSocket(Socket sock) { ::close(sock); }
#endif

// Different lengths never match; tolower gets unsigned char values because a negative char is
// undefined for it.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

using Clock = std::chrono::steady_clock;
// kPollStep is the longest a wait runs before it checks again for a stop or a closed peer;
// kIoTimeout bounds each read or write wait.
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr auto kIoTimeout = std::chrono::seconds(10);

// The socket and connection number of the request being handled on this thread: cpp-httplib
// does not hand them to route handlers.
thread_local Socket tlSocket = kNoSocket;
// Both are set by process_and_close_socket and read by answer() and pause() on the same connection
// thread.
thread_local int tlConnection = 0;

bool isPseudoHeader(const std::string& name) {
  // cpp-httplib adds these to every request it parses; no client sent them.
  for (const char* pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == pseudo) return true;
  }
  return false;
}

// True when the peer has closed its side (or the socket failed).
bool peerClosed(Socket sock) {
  // A zero timeout makes this a non-blocking check: nothing pending or a poll error counts as
  // still open.
  pollfd fd{sock, static_cast<short>(POLLIN | kClosedEvents), 0};
  if (pollSockets(&fd, 1, 0) <= 0) return false;
  // Hang-up or error flags settle it; plain POLLIN can mean data or an orderly close, and a
  // one-byte peek tells them apart without consuming: 0 bytes is the close.
  if (fd.revents & kClosedEvents) return true;
  char byte;
  auto n = ::recv(sock, &byte, 1, peekFlags());
  return n == 0 || (n < 0 && !transientError());
}

void describe(Socket sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

// One thread per connection, so that a hanging reply holds up no other connection.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  // Each connection gets its own thread at once; every thread is kept for shutdown to join.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  // The threads are joined outside the lock, so enqueue, which takes the same lock, is never held
  // up by a join on a long connection.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Case-insensitive; the first match wins when a name repeats, and nullopt when there is none.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

Reply Reply::whole(int status, std::string body, HeaderList headers) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

// The JSON Content-Type is appended after the caller's headers.
Reply Reply::json(int status, std::string body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return whole(status, std::move(body), std::move(headers));
}

Reply Reply::streamed(int status, HeaderList headers, std::vector<Chunk> chunks, StreamEnd end) {
  Reply reply;
  reply.kind = Kind::kStreamed;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.chunks = std::move(chunks);
  reply.end = end;
  return reply;
}

// A 200 server-sent-events stream with no further headers.
Reply Reply::events(std::vector<Chunk> chunks, StreamEnd end) {
  return streamed(200, {{"Content-Type", "text/event-stream"}}, std::move(chunks), end);
}

// answer() holds such a connection with no reply until the client leaves or the server stops, then
// shuts it.
Reply Reply::hang() {
  Reply reply;
  reply.kind = Kind::kHang;
  return reply;
}

// answer() shuts the connection before anything is written.
Reply Reply::drop() {
  Reply reply;
  reply.kind = Kind::kDrop;
  return reply;
}

// mu guards handler, requests, accepted, closed and stopping; cv is notified when a request is
// recorded, a connection closes or stopping is set, waking both the test's waits and pause().
struct ScriptedServer::Impl {
  class HttpServer;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;
  std::vector<RecordedRequest> requests;
  int accepted = 0;
  int closed = 0;
  bool stopping = false;

  std::unique_ptr<HttpServer> server;
  std::thread listener;

  bool isStopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Waits `delay`, cut short when the server stops or the client on this thread's socket
  // goes away. True when the full delay passed.
  bool pause(Clock::duration delay) const {
    // Each turn checks the peer, then stopping, then the deadline, then sleeps at most kPollStep;
    // e.g. a 25 ms delay with nothing happening sleeps about 10, 10 and 5 ms.
    auto until = Clock::now() + delay;
    for (;;) {
      if (peerClosed(tlSocket)) return false;
      std::unique_lock lock(mu);
      auto now = Clock::now();
      if (stopping) return false;
      if (now >= until) return true;
      cv.wait_for(lock, std::min<Clock::duration>(until - now, kPollStep));
    }
  }

  // With a one-hour step, this returns only when pause reports the client gone or the server
  // stopping.
  void waitForEnd() const {
    while (pause(std::chrono::hours(1))) {
    }
  }

  void answer(const httplib::Request& request, httplib::Response& response);
  void applyStreamed(Reply reply, httplib::Response& response);
};

// cpp-httplib's server with the connection loop replaced: it counts connections, keeps each
// open until the client closes it or the server stops, and tells route handlers which
// socket they are on.
class ScriptedServer::Impl::HttpServer : public httplib::Server {
 public:
  // ".*" sends every path of these methods to answer(); the task queue gives each accepted
  // connection its own thread.
  explicit HttpServer(Impl& impl) : impl_(impl) {
    new_task_queue = [] { return new ThreadPerConnection(); };
    auto route = [this](const httplib::Request& request, httplib::Response& response) {
      impl_.answer(request, response);
    };
    Get(".*", route);
    Post(".*", route);
    Put(".*", route);
    Patch(".*", route);
    Delete(".*", route);
    Options(".*", route);
  }

 private:
  // The stream cpp-httplib reads and writes through; its waits give up when the server stops, so a
  // blocked read or write ends within a poll step of the stop.
  class SocketStream : public httplib::Stream {
   public:
    SocketStream(Socket sock, const Impl& impl) : sock_(sock), impl_(impl) {}
    bool is_readable() const override { return waitFor(POLLIN); }
    bool is_writable() const override { return waitFor(POLLOUT); }
    // -1 when the socket is not readable within kIoTimeout or the server stops; 0 from recv is the
    // peer's orderly close.
    ssize_t read(char* ptr, size_t size) override {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, ptr, static_cast<int>(size), 0);
      } while (n < 0 && interrupted());
      return n;
    }
    // kSendFlags keeps a closed peer from raising SIGPIPE on POSIX.
    ssize_t write(const char* ptr, size_t size) override {
      if (!is_writable()) return -1;
      ssize_t n;
      do {
        n = ::send(sock_, ptr, static_cast<int>(size), kSendFlags);
      } while (n < 0 && interrupted());
      return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      describe(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      describe(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

   private:
    // Polls in kPollStep slices for up to kIoTimeout, checking stopping between slices; false on
    // timeout, stop or a poll error other than an interruption.
    bool waitFor(short events) const {
      auto until = Clock::now() + kIoTimeout;
      while (Clock::now() < until) {
        if (impl_.isStopping()) return false;
        pollfd fd{sock_, events, 0};
        int rc = pollSockets(&fd, 1, static_cast<int>(kPollStep.count()));
        if (rc > 0) return true;
        if (rc < 0 && !interrupted()) return false;
      }
      return false;
    }

    Socket sock_;
    const Impl& impl_;
  };

  // Serves one connection's requests until the client closes, a request fails or ends the
  // connection, or the server stops, then closes the socket and counts it as closed.
  bool process_and_close_socket(socket_t sock) override {
    int connection;
    {
      std::lock_guard lock(impl_.mu);
      // Connections are numbered from 0 in the order their processing starts, so accepted is also
      // the count so far.
      connection = impl_.accepted++;
    }
    // Lets answer() and pause(), which cpp-httplib calls on this same thread, find the socket and
    // the connection number.
    tlSocket = sock;
    tlConnection = connection;
    SocketStream stream(sock, impl_);
    bool ok = true;
    for (;;) {
      // Idle between requests: wait for the next one, the client's close or the stop.
      bool readable = false;
      // Idle waits are 10 ms polls, so a stop is noticed even on a silent connection.
      while (!readable && !impl_.isStopping()) {
        pollfd fd{sock, POLLIN, 0};
        int rc = pollSockets(&fd, 1, static_cast<int>(kPollStep.count()));
        if (rc < 0 && !interrupted()) break;
        readable = rc > 0;
      }
      // Readable can also mean the client closed; peerClosed's peek tells the two apart.
      if (!readable || peerClosed(sock)) break;
      bool connectionClosed = false;
      // Parses one request, runs the route and writes the reply; connectionClosed is set when that
      // exchange ends the connection.
      ok = process_request(stream, false, connectionClosed, nullptr);
      if (!ok || connectionClosed) break;
    }
    ::shutdown(sock, kShutBoth);
    closeSocket(sock);
    // Cleared so later code on this thread does not use the closed socket.
    tlSocket = kNoSocket;
    {
      std::lock_guard lock(impl_.mu);
      // Counted only after the socket is closed, so waitForClosedConnections returns after the
      // close has happened.
      ++impl_.closed;
    }
    impl_.cv.notify_all();
    return ok;
  }

  Impl& impl_;
};

void ScriptedServer::Impl::answer(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.target = request.target;
  recorded.path = request.path;
  // The query is the text after the first ?, e.g. /v1/x?a=1 gives a=1.
  if (auto mark = request.target.find('?'); mark != std::string::npos) {
    recorded.query = request.target.substr(mark + 1);
  }
  for (const auto& [name, value] : request.headers) {
    if (!isPseudoHeader(name)) recorded.headers.emplace_back(name, value);
  }
  recorded.body = request.body;
  recorded.connection = tlConnection;

  Handler current;
  {
    // The request is recorded before the handler runs, so a waitForRequests caller can act while
    // the handler still sleeps or hangs; the handler is copied under the lock so setHandler may
    // replace it meanwhile.
    std::lock_guard lock(mu);
    requests.push_back(recorded);
    current = handler;
  }
  cv.notify_all();

  // With no handler set, every request gets 200 and an empty body.
  Reply reply = current ? current(recorded) : Reply::whole(200, "");
  switch (reply.kind) {
    case Reply::Kind::kHang:
      // Blocks until the client leaves or the server stops.
      waitForEnd();
      // Nothing may reach the client: end the connection under cpp-httplib's feet.
      ::shutdown(tlSocket, kShutBoth);
      return;
    // Shut before cpp-httplib writes anything, so its later write fails and the client gets no
    // reply.
    case Reply::Kind::kDrop: ::shutdown(tlSocket, kShutBoth); return;
    case Reply::Kind::kStreamed: applyStreamed(std::move(reply), response); return;
    case Reply::Kind::kWhole:
      response.status = reply.status;
      // cpp-httplib keeps headers in a multimap, so a repeated name is sent once per entry.
      for (auto& [name, value] : reply.headers) response.headers.emplace(name, value);
      response.body = std::move(reply.body);
      return;
  }
}

// Content-Type is taken out of the headers and passed to the content provider instead, defaulting
// to text/plain.
void ScriptedServer::Impl::applyStreamed(Reply reply, httplib::Response& response) {
  response.status = reply.status;
  std::string contentType = "text/plain";
  for (auto& [name, value] : reply.headers) {
    if (equalsIgnoringCase(name, "Content-Type")) {
      contentType = value;
      continue;
    }
    response.headers.emplace(name, value);
  }

  // Held by shared_ptr so every copy of the provider lambda shares one position in the chunks.
  struct State {
    std::vector<Chunk> chunks;
    std::size_t next = 0;
    StreamEnd end;
  };
  auto state = std::make_shared<State>(State{std::move(reply.chunks), 0, reply.end});
  // Without a content length the body is sent with chunked transfer encoding; with one, as a body
  // of that announced size.
  bool chunked = !reply.contentLength.has_value();
  // Writes every remaining chunk, then ends as scripted. False makes cpp-httplib drop the
  // connection without finishing the body.
  auto provide = [this, state, chunked](httplib::DataSink& sink) {
    while (state->next < state->chunks.size()) {
      const Chunk& chunk = state->chunks[state->next++];
      // A delay that pause cuts short, because the client left or the server is stopping, abandons
      // the body.
      if (chunk.delay.count() > 0 && !pause(chunk.delay)) return false;
      if (!chunk.data.empty() && !sink.write(chunk.data.data(), chunk.data.size())) return false;
    }
    switch (state->end) {
      case StreamEnd::kComplete:
        if (!chunked) return false;  // fewer bytes than announced: nothing better to do
        sink.done();
        return true;
      case StreamEnd::kCut: return false;
      // Holds the unfinished body until the client leaves or the server stops, then drops the
      // connection.
      case StreamEnd::kHang: waitForEnd(); return false;
    }
    return false;
  };
  if (chunked) {
    response.set_chunked_content_provider(
        contentType, [provide](size_t, httplib::DataSink& sink) { return provide(sink); });
    return;
  }
  response.set_content_provider(
      *reply.contentLength, contentType,
      [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); });
}

// Binds an ephemeral port on the loopback address only, and port_ records it.
ScriptedServer::ScriptedServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->server = std::make_unique<Impl::HttpServer>(*impl_);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();  // a test cannot run without its server
  // listen_after_bind runs the accept loop on its own thread until stop().
  impl_->listener = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  // stop() does nothing until the loop runs; wait for it so that the destructor can stop it.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping is set and cv notified first so pauses and socket waits end, then stop() ends the
// accept loop and join waits for the listener thread to return.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  impl_->listener.join();
}

void ScriptedServer::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::string ScriptedServer::url(std::string_view path) const {
  std::string text = "http://127.0.0.1:" + std::to_string(port_);
  text += path;
  return text;
}

// Returns a copy, so the caller can inspect it while more requests arrive.
std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t ScriptedServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Counts every request since the server started, not only new ones; false if timeout passes before
// count is reached.
bool ScriptedServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// Counts connections whose processing began, whether or not they sent a request.
int ScriptedServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int ScriptedServer::closedConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

// True once at least count connections have closed; false if timeout passes first.
bool ScriptedServer::waitForClosedConnections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed >= count; });
}

}  // namespace bm::testing
