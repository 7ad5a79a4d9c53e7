// The loopback listener on Winsock: bytes both ways, the end of a finished answer, and the
// stop, the drop and the deadline each ending a wait that nothing else would end.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/os/loopback.h"
#include "tests/support/matchers.h"

namespace bm::os {
namespace {

using bm::testing::FailsWith;
using bm::testing::IsOk;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A plain blocking client, as a browser would connect.
class Client {
 public:
  explicit Client(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::closesocket(socket_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
  }
  void closeSending() { ::shutdown(socket_, SD_SEND); }
  // Everything until the server ends the stream.
  std::string readToEnd() {
    std::string all;
    char buffer[4096];
    for (int n; (n = ::recv(socket_, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, n);
    return all;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
};

Deadline in(Clock::duration d) { return Clock::now() + d; }

TEST(Loopback, CarriesBytesBothWaysAndEndsAFinishedAnswerCleanly) {
  auto listener = LoopbackListener::open();
  ASSERT_THAT(listener, IsOk());
  EXPECT_GT(listener->port(), 0);
  Client client(listener->port());
  ASSERT_TRUE(client.connected());
  auto connection = listener->accept();
  ASSERT_THAT(connection, IsOk());

  client.send("GET / HTTP/1.1\r\n\r\n");
  auto got = connection->read(in(seconds(5)));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "GET / HTTP/1.1\r\n\r\n");

  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(300'000, 'x');
  std::thread server([&] {
    EXPECT_THAT(connection->writeAll(answer), IsOk());
    connection->finish();
  });
  EXPECT_EQ(client.readToEnd(), answer);
  client.closeSending();
  server.join();
}

TEST(Loopback, StopEndsAcceptAndReadsAndADropEndsOneConnection) {
  auto listener = LoopbackListener::open();
  ASSERT_THAT(listener, IsOk());
  Client first(listener->port());
  Client second(listener->port());
  auto a = listener->accept();
  auto b = listener->accept();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());

  // A read with nothing to read ends at its deadline, not before.
  auto start = Clock::now();
  EXPECT_THAT(a->read(in(milliseconds(200))), FailsWith("connection: read timed out"));
  EXPECT_GE(Clock::now() - start, milliseconds(190));

  // A drop from another thread wakes that connection's read only.
  auto reading = std::async(std::launch::async, [&] { return a->read(in(seconds(30))); });
  std::this_thread::sleep_for(milliseconds(100));
  a->dropper().drop();
  ASSERT_EQ(reading.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_THAT(reading.get(), FailsWith("connection: dropped"));

  // A stop wakes a waiting accept and every connection's read, even with bytes waiting.
  auto accepting = std::async(std::launch::async, [&] { return listener->accept(); });
  auto waiting = std::async(std::launch::async, [&] { return b->read(in(seconds(30))); });
  std::this_thread::sleep_for(milliseconds(100));
  listener->stop();
  listener->stop();  // again: harmless
  ASSERT_EQ(accepting.wait_for(seconds(5)), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_THAT(accepting.get(), FailsWith("listener: stopped"));
  EXPECT_THAT(waiting.get(), FailsWith("connection: listener stopped"));
  second.send("late");
  EXPECT_THAT(b->read(in(seconds(1))), FailsWith("connection: listener stopped"));
}

TEST(Loopback, AClosedListenerRefusesNewConnections) {
  auto listener = LoopbackListener::open();
  ASSERT_THAT(listener, IsOk());
  int port = listener->port();
  listener->close();
  EXPECT_FALSE(Client(port).connected());
}

}  // namespace
}  // namespace bm::os
