// The provider client's sockets over their whole life, in one client: a
// transfer that pauses at every read keeps every byte; a connection kept in
// libcurl's cache between transfers serves the next one; connections the
// provider drops, or that are refused while a name's other address answers,
// are closed and their numbers handed out again, and every later transfer
// still completes. Run under AddressSanitizer, a wait left on a closed
// connection's watch would show here. A cancelled transfer lets go of its
// connection in every state it can be cancelled in.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <string>
#include <thread>

#include "agent/tunnel/upstream_client.h"
#include "result_text.h"
#include "loopback_listener.h"
#include "tunnel/relay_fixture.h"

namespace orvane::tunnel::testing {
namespace {

namespace net = boost::asio;

// Refuses every other read and resumes on the loop's next turn: the transfer
// pauses and resumes once per read, with the same bytes offered again.
class Stutter final : public UpstreamSink, public std::enable_shared_from_this<Stutter> {
 public:
  explicit Stutter(net::io_context& io) : io_(io) {}

  void onHead(int, HeaderList) override {}
  bool onData(const char* p, std::size_t n) override {
    refuse_ = !refuse_;
    if (refuse_) {
      ++pauses;
      net::post(io_, [self = shared_from_this()] { self->call->resume(); });
      return false;
    }
    body.append(p, n);
    return true;
  }
  void onDone(Result<void> outcome) override {
    error = errorOf(outcome);
    done = true;
  }

  std::shared_ptr<UpstreamCall> call;
  std::string body, error;
  int pauses = 0;
  std::atomic<bool> done{false};

 private:
  net::io_context& io_;
  bool refuse_ = false;
};

TEST_F(RelayTest, SocketsStayUsableThroughPausesReuseDropsAndRefusals) {
  net::io_context io(1);
  auto work = net::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto client = std::make_unique<UpstreamClient>(io);

  std::string byName = provider("");
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");  // ::1 refused, then 127.0.0.1
  const std::string large = "/api/paas/v4/sim/large?size=600000&piece=65536";
  struct Case {
    const char* what;
    std::string url;
    bool intact;  // else the provider drops the connection mid-body
  };
  const Case cases[] = {
      {"fresh connection", provider(large), true},
      {"the connection kept from before", provider(large), true},
      {"dropped by the provider", provider("/api/paas/v4/sim/broken?after=100000"), false},
      {"after the drop", provider(large), true},
      {"by name, one address refused", byName + large, true},
      {"by name again", byName + large, true},
      {"dropped again", provider("/api/paas/v4/sim/broken?after=70000"), false},
      {"last", provider(large), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sink = std::make_shared<Stutter>(io);
    net::post(io, [&] {
      UpstreamRequest req;
      req.url = c.url;
      auto call = client->start(std::move(req), sink);
      ASSERT_TRUE(call) << call.error();
      sink->call = *call;
    });
    ASSERT_TRUE(eventually([&] { return sink->done.load(); }, std::chrono::seconds(60)));
    if (c.intact) {
      EXPECT_EQ(sink->error, "");
      EXPECT_TRUE(sink->body == largeBody(600000)) << sink->body.size() << " bytes";
      EXPECT_GE(sink->pauses, 600000 / static_cast<int>(UpstreamClient::kReadSize));
    } else {
      EXPECT_NE(sink->error, "");
      EXPECT_EQ(sink->body, std::string(sink->body.size(), 'x'));
    }
  }

  net::post(io, [&] { client.reset(); });
  work.reset();
  loop.join();
}


// Takes the first read or refuses it (then the transfer stays paused).
class Holder final : public UpstreamSink {
 public:
  explicit Holder(bool take) : take_(take) {}
  void onHead(int, HeaderList) override {}
  bool onData(const char*, std::size_t) override {
    reads = true;
    return take_;
  }
  void onDone(Result<void>) override {}
  std::atomic<bool> reads{false};

 private:
  bool take_;
};

// How the provider's side of a connection ended: "eof", "reset", or
// "open" if it still was after the (generous) limit.
std::string awaitEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return "open";
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return "eof";
    if (n < 0) return errno == ECONNRESET ? "reset" : errno == EAGAIN ? awaitEnd(fd) : "error";
  }
}

// Whichever state a transfer is cancelled in, its connection is closed at
// once, never kept for reuse or left open: also when bytes the client has
// not read wait in the socket (the kernel answers those with a reset).
TEST(UpstreamCancel, LetsGoOfTheConnection) {
  struct Case {
    const char* what;
    std::size_t bodyBytes;  // written before the cancel, as far as they fit
    bool take;              // the sink takes the first read
  };
  const Case cases[] = {
      {"waiting for the head", 0, true},
      {"waiting for more of the body", 100, true},
      {"paused with unread bytes in the socket", 8 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> asked{false};
    std::string ended;
    std::atomic<bool> endSeen{false};
    orvane::testing::LoopbackListener provider([&](int fd) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      if (c.bodyBytes > 0) {
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(c.bodyBytes, 'b');
        std::size_t off = 0;
        while (off < out.size()) {  // as much as the socket takes without waiting
          ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      asked = true;
      ended = awaitEnd(fd);
      endSeen = true;
      close(fd);
    });

    net::io_context io(1);
    auto work = net::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    auto client = std::make_unique<UpstreamClient>(io);
    auto sink = std::make_shared<Holder>(c.take);
    std::shared_ptr<UpstreamCall> call;
    net::post(io, [&] {
      UpstreamRequest req;
      req.url = provider.origin() + "/x";
      auto started = client->start(std::move(req), sink);
      ASSERT_TRUE(started) << started.error();
      call = *started;
    });
    ASSERT_TRUE(eventually([&] { return asked.load() && (c.bodyBytes == 0 || sink->reads.load()); }));
    net::post(io, [&] { call->cancel(); });
    ASSERT_TRUE(eventually([&] { return endSeen.load(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(ended == "eof" || ended == "reset") << ended;

    net::post(io, [&] { client.reset(); });
    work.reset();
    loop.join();
  }
}

}  // namespace
}  // namespace orvane::tunnel::testing
