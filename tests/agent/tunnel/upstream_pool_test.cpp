// The provider client after a burst: a bounded number of idle connections
// stays for reuse, and after a quiet spell none does; a burst larger than
// one connection cache takes (several caches) completes the same way.
#include <dirent.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <climits>
#include <string>
#include <thread>

#include "agent/tunnel/upstream_client.h"
#include "common/fd_limit.h"
#include "tunnel/relay_fixture.h"

namespace orvane::tunnel::testing {
namespace {

// Sockets this process holds open.
std::size_t openSockets() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[PATH_MAX];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<std::size_t>(len)).rfind("socket:", 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

class Counter final : public UpstreamSink {
 public:
  explicit Counter(std::atomic<int>& done) : done_(done) {}
  void onHead(int, HeaderList) override {}
  bool onData(const char*, std::size_t) override { return true; }
  void onDone(Result<void> outcome) override {
    EXPECT_TRUE(outcome) << outcome.error();
    done_++;
  }

 private:
  std::atomic<int>& done_;
};

TEST_F(RelayTest, BurstLeavesABoundedPoolThenNone) {
  raiseFileLimit();
  for (int kBurst : {60, 2 * static_cast<int>(UpstreamClient::kShardTransfers) + 88}) {
  SCOPED_TRACE(kBurst);
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto client = std::make_unique<UpstreamClient>(io, std::chrono::milliseconds(1500));
  std::size_t baseline = openSockets();

  std::atomic<int> done{0};
  boost::asio::post(io, [&] {
    for (int i = 0; i < kBurst; ++i) {
      UpstreamRequest req;
      req.url = provider("/api/paas/v4/sim/sse?n=3&gap_ms=150");
      auto call = client->start(std::move(req), std::make_shared<Counter>(done));
      ASSERT_TRUE(call) << call.error();
    }
  });
  ASSERT_TRUE(eventually([&] { return done.load() == kBurst; }, std::chrono::seconds(60)));
  std::size_t afterBurst = openSockets();
  // Each further cache also holds libcurl's wake-up socket pair.
  std::size_t caches = (kBurst + UpstreamClient::kShardTransfers - 1) / UpstreamClient::kShardTransfers;
  EXPECT_LE(afterBurst, baseline + UpstreamClient::kMaxIdleConnections +
                            (caches - 1) * (UpstreamClient::kMaxIdleExtraConnections + 2))
      << "baseline " << baseline;
  EXPECT_TRUE(eventually([&] { return openSockets() <= baseline; }, std::chrono::seconds(30)))
      << openSockets() << " sockets, baseline " << baseline;

  boost::asio::post(io, [&] { client.reset(); });
  work.reset();
  loop.join();
  }
}

}  // namespace
}  // namespace orvane::tunnel::testing
