// The judge server's HTTP exchange against tiny loopback servers that answer exactly the bytes a
// case gives them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "llama/llama_server.h"

namespace tarnwick {
namespace {

// Accepts one connection, reads the request (head and Content-Length body), sends `answer` and
// closes; with `hold_open` it keeps the connection open until the client closes it.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer, bool hold_open = false) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is zero from the initializer, so the system picks a free one, and getsockname reads
    // it back below.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns; the system queues the connection until accept takes it.
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread uses this object's members, so the object has to stay in place while it runs.
    thread_ = std::thread([this, answer = std::move(answer), hold_open] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      received_ = read_request(fd);
      has_request_.store(true);
      // send may take part of the data, so the loop drops what went out and sends the rest. With
      // MSG_NOSIGNAL a client that has already closed gives an error return and not a SIGPIPE,
      // which would end the test program.
      for (std::string_view rest = answer; !rest.empty();) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      char byte;
      if (hold_open) {
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      }
      ::close(fd);
    });
  }
  ~OneAnswerServer() {
    // Joined first, because the thread uses listener_ and because destroying a thread that is
    // still joinable ends the program. received() may already have joined it.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Whether the whole request has arrived; does not wait.
  bool has_request() const { return has_request_.load(); }
  // The request as it arrived; waits for the exchange to end.
  std::string received() {
    // After the join the thread's write to received_ is complete and visible here, so the string
    // needs no lock. A second call finds nothing to join.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  static std::string read_request(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        // The name with its colon and space is 16 characters, so the number starts at + 16, and
        // stoul stops at the line end. Comparing with head_end keeps the same words in a body from
        // counting. Without the header the length stays 0, and a GET is complete at the end of its
        // head.
        if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end)
          length = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) return data;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
  // Atomic because the test polls it while the thread is still running, without joining.
  std::atomic<bool> has_request_{false};
};

struct AnswerCase {
  const char* name;
  std::string answer;
  std::uint16_t status;  // 0: the exchange fails with `body` as its sentence
  std::string body;
};

// gtest finds this by argument type and uses it in its messages; without it a case would be shown
// as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, ReadsTheAnswerAsTheServerSentIt) {
  const AnswerCase& c = GetParam();
  OneAnswerServer server(c.answer);
  auto response = llama_http_request({server.port()}, "GET", "/health", std::nullopt, 3);
  if (c.status == 0) {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), c.body);
    EXPECT_EQ(response.error().kind(), ErrorKind::Msg);
  } else {
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
}

// Chunk sizes are hex, so +A is 10 bytes and 10 is 16; just 7 bytes follow that one, so the chunk
// is dropped. A size that can't be read ends the body without an error. 70000 doesn't fit the
// 16-bit status. An invalid UTF-8 byte becomes the three bytes EF BF BD, and the literals are
// split so that the b isn't read as part of the hex escape. The names become test names, so they
// must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    testing::Values(
        AnswerCase{"Plain", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}", 200, "{\"status\":\"ok\"}"},
        AnswerCase{"UnavailableWithBody", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"error\":\"Loading model\"}", 503,
                   "{\"error\":\"Loading model\"}"},
        AnswerCase{"EmptyBody", "HTTP/1.1 200 OK\r\n\r\n", 200, ""},
        // The end of the connection ends the answer, whatever Content-Length says.
        AnswerCase{"LengthNotConsulted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "hello"},
        AnswerCase{"ChunkedInMixedCase", "HTTP/1.1 200 OK\r\nTRANSFER-Encoding: ChUnKeD\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", 200,
                   "Wiki"},
        AnswerCase{"ChunkSizesInHexWithPlusAndSpaces",
                   "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n 5 \r\nhello\r\n+A\r\n0123456789\r\n0\r\n\r\n", 200,
                   "hello0123456789"},
        AnswerCase{"ShortChunkDropped", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n10\r\nshort\r\n",
                   200, "Wiki"},
        AnswerCase{"NonHexSizeEndsTheBody",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\nzz\r\nmore\r\n0\r\n\r\n", 200, "Wiki"},
        AnswerCase{"ChunkExtensionEndsTheBody",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n4;x=y\r\npedi\r\n0\r\n\r\n", 200, "Wiki"},
        AnswerCase{"OtherEncodingNotDechunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n4\r\nWiki\r\n", 200,
                   "4\r\nWiki\r\n"},
        AnswerCase{"InvalidUtf8Replaced", "HTTP/1.1 200 OK\r\n\r\na\xff" "b\xc3", 200, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        AnswerCase{"StatusWithPlus", "HTTP/1.1 +204 No Content\r\n\r\n", 204, ""},
        AnswerCase{"NoStatus", "HTTP/1.1 OK\r\n\r\n{}", 0, "llama-server sent no HTTP status"},
        AnswerCase{"StatusTooLarge", "HTTP/1.1 70000 Big\r\n\r\n", 0, "llama-server sent no HTTP status"},
        AnswerCase{"NegativeStatus", "HTTP/1.1 -200 OK\r\n\r\n", 0, "llama-server sent no HTTP status"},
        AnswerCase{"EmptyHead", "\r\n\r\nbody", 0, "llama-server sent no HTTP status"},
        AnswerCase{"NoEndOfHead", "HTTP/1.1 200 OK\r\nContent-Type: application/json", 0,
                   "llama-server sent a malformed answer"},
        AnswerCase{"NothingAtAll", "", 0, "llama-server sent a malformed answer"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The endpoint's key brings the Authorization line, and a body brings Content-Type and
// Content-Length. The second half sends neither and expects all three lines to be gone.
TEST(LlamaExchange, WritesTheRequestByteForByte) {
  OneAnswerServer server("HTTP/1.1 200 OK\r\n\r\n{}");
  // The accented letter takes two bytes in UTF-8, so a length counted in characters would come out
  // one too small.
  const std::string body = R"({"messages":[{"content":"é","role":"user"}]})";
  auto response = llama_http_request({server.port(), "5f0c9e"}, "POST", "/v1/chat/completions", body, 3);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.received(), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                   "\r\nConnection: close\r\nAuthorization: Bearer 5f0c9e\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);

  OneAnswerServer health("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(llama_http_request({health.port()}, "GET", "/health", std::nullopt, 3).has_value());
  EXPECT_EQ(health.received(),
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(health.port()) + "\r\nConnection: close\r\n\r\n");
}

// The server takes the request and then keeps the connection open without a word. If it closed,
// the client would see an empty answer and call it malformed, as in the NothingAtAll case; here
// the limit of 1 has to run out.
TEST(LlamaExchange, ASilentServerRunsOutOfTime) {
  OneAnswerServer server("", /*hold_open=*/true);
  auto response = llama_http_request({server.port()}, "GET", "/health", std::nullopt, 1);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text(), "llama-server didn't finish its answer: Connection timed out");
}

// Quitting closes the exchanges: one waiting for an answer ends at once, and none starts after.
TEST(LlamaExchange, ClosedExchangesEndTheOneWaitingAndRefuseTheNext) {
  OneAnswerServer silent("", /*hold_open=*/true);
  LlamaExchanges exchanges;
  // The call blocks, so it runs in another thread. waiting is declared last and so destroyed
  // first, which waits for the call before silent and exchanges, used by reference, go away.
  auto waiting = std::async(std::launch::async, [&] {
    return llama_http_request({silent.port()}, "POST", "/v1/chat/completions", std::string("{}"), 300, &exchanges);
  });
  // Waits up to 2000 * 5 ms = 10 s for the whole request to arrive, so that close_all meets an
  // exchange waiting for its answer and not one that has yet to connect.
  for (int i = 0; i < 2000 && !silent.has_request(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(silent.has_request());

  exchanges.close_all();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the exchange waits out its answer";
  EXPECT_FALSE(waiting.get().has_value());
  OneAnswerServer next("HTTP/1.1 200 OK\r\n\r\n");
  // The same exchanges object stays closed after close_all, and next is set to answer 200, so the
  // refusal is the client's own.
  auto refused = llama_http_request({next.port()}, "GET", "/health", std::nullopt, 3, &exchanges);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "llama-server didn't answer: the photo judge has stopped");
}

TEST(LlamaExchange, NobodyListeningIsRefused) {
  // A port that was free a moment ago: bound and closed again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  auto response = llama_http_request({ntohs(address.sin_port)}, "GET", "/health", std::nullopt, 3);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text(), "llama-server didn't answer: Connection refused");
}

TEST(LlamaExchange, AnAnswerBeyondTheLimitIsRefusedAndOneAtTheLimitRead) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The limit covers head and body together, so the head's 19 bytes come off the body and the
  // whole answer is exactly kLlamaAnswerLimit bytes.
  const std::string at_limit_body(kLlamaAnswerLimit - head.size(), 'x');
  OneAnswerServer at_limit(head + at_limit_body);
  auto read = llama_http_request({at_limit.port()}, "GET", "/health", std::nullopt, 3);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->body.size(), at_limit_body.size());

  // One byte over the limit. The client may stop reading before all of it is sent, and the
  // server's send loop then ends on an error.
  OneAnswerServer beyond(head + at_limit_body + "x");
  auto refused = llama_http_request({beyond.port()}, "GET", "/health", std::nullopt, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "llama-server sent an answer larger than 4 MiB");
}

}  // namespace
}  // namespace tarnwick
