// The loopback server's threads: one accepting, one per connection, and the stop that ends
// them all.
#include "lib/http/loopback_server.h"

#include <system_error>

namespace bm::http {

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::open() {
  BM_TRY(os::LoopbackListener listener, os::LoopbackListener::open());
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(listener)));
}

Result<std::thread> startThread(std::move_only_function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return fail(std::string("thread: ") + error.what());
  }
}

LoopbackServer::~LoopbackServer() { stop(); }

Result<void> LoopbackServer::start(Handler handler) {
  if (stopped_ || acceptor_.joinable()) return fail("server: already started");
  handler_ = std::move(handler);
  BM_TRY(acceptor_, startThread([this] { acceptLoop(); }));
  return {};
}

void LoopbackServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  listener_.stop();
  if (acceptor_.joinable()) acceptor_.join();
  listener_.close();
  for (Worker& worker : workers_) worker.thread.join();
  workers_.clear();
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    Result<os::LoopbackConnection> connection = listener_.accept();
    if (!connection) return;  // stopped, or the socket failed for good
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
    if (!makeRoom()) continue;  // every slot is answering: the new connection is dropped unread
    Worker& worker = workers_.emplace_back();
    worker.dropper = connection->dropper();
    Result<std::thread> thread =
        startThread([this, &worker, open = std::move(*connection)]() mutable {
          serve(std::move(open), worker.phase);
          worker.done = true;
        });
    if (!thread) {
      workers_.pop_back();  // no thread to spare: the connection was closed with the body
      continue;
    }
    worker.thread = std::move(*thread);
  }
}

// A browser needs two or three connections at most, so the cap only matters when something
// else holds connections open. Turning the newcomer away would let any local program that
// keeps the slots filled with unfinished requests lock the browser out; dropping the oldest
// unfinished one instead means it must outrun the browser's own requests.
bool LoopbackServer::makeRoom() {
  std::size_t live = 0;
  for (const Worker& worker : workers_) {
    if (!worker.done && worker.phase != Phase::kDropped) ++live;
  }
  if (live < kMaxConnections) return true;
  for (Worker& worker : workers_) {
    Phase reading = Phase::kReading;
    if (worker.phase.compare_exchange_strong(reading, Phase::kDropped)) {
      worker.dropper.drop();
      return true;
    }
  }
  return false;
}

void LoopbackServer::serve(os::LoopbackConnection connection, std::atomic<Phase>& phase) {
  const os::Deadline deadline = std::chrono::steady_clock::now() + kHeadTimeout;
  RequestHeadReader head;
  HeadState state = HeadState::kIncomplete;
  while (state == HeadState::kIncomplete) {
    Result<std::string> chunk = connection.read(deadline);
    // Too slow, silent, gone or stopped: the connection is just closed.
    if (!chunk || chunk->empty()) return;
    state = head.add(*chunk);
  }
  // From here on the connection keeps its slot, unless it was dropped a moment ago.
  Phase reading = Phase::kReading;
  if (!phase.compare_exchange_strong(reading, Phase::kAnswering)) return;

  HttpResponse response(
      [&connection](std::string_view bytes) { return connection.writeAll(bytes); },
      head.request().method == "HEAD" ? HttpResponse::Body::kOmit : HttpResponse::Body::kSend);
  switch (state) {
    case HeadState::kMalformed: writePlainText(response, 400, "400 Bad Request\n"); break;
    case HeadState::kTooLarge:
      writePlainText(response, 431, "431 Request Header Fields Too Large\n");
      break;
    default: handler_(head.request(), response); break;
  }
  response.flush();
  connection.finish();
}

}  // namespace bm::http
