// A provider for the relay benchmark that is never the bottleneck: one Asio
// thread serving server-sent events whose every event carries the
// CLOCK_MONOTONIC time taken just before its write, so a client on this
// machine can tell how long the event took to reach it.
//
//   orvane_sse_provider [--port N] [--host ADDRESS]
//       (defaults: any free port on 127.0.0.1)
//
// Prints "READY port=N". Routes (HTTP/1.1, keep-alive):
//   GET /api/paas/v4/models   a fixed model list
//   GET /api/paas/v4/sse?n=N&gap_us=G&delay_us=D
//       chunked text/event-stream: after D µs, N events G µs apart on an
//       absolute schedule (late timers do not shift later events), each
//       'data: {"i":k,"t":<ns>}' and its blank line, then 'data: [DONE]'.
#include <time.h>

#include <utility>  // before asio: its awaitable needs std::exchange
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

std::int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long queryValue(std::string_view query, std::string_view key, long fallback) {
  for (std::size_t at = 0; at < query.size();) {
    auto end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(at, end - at);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=')
      return std::atol(std::string(pair.substr(key.size() + 1)).c_str());
    at = end + 1;
  }
  return fallback;
}

std::string chunk(std::string_view data) {
  char size[16];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(data);
  out.append("\r\n");
  return out;
}

awaitable<void> events(tcp::socket& s, long n, long gapUs, long delayUs) {
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  co_await net::async_write(s, net::buffer(kHead), use_awaitable);
  net::steady_timer timer(s.get_executor());
  auto start = std::chrono::steady_clock::now() + std::chrono::microseconds(delayUs);
  std::string out;
  for (long i = 0; i < n; ++i) {
    timer.expires_at(start + std::chrono::microseconds(gapUs * i));
    co_await timer.async_wait(use_awaitable);
    char event[96];
    int len = std::snprintf(event, sizeof event, "data: {\"i\":%ld,\"t\":%lld}\n\n", i,
                            static_cast<long long>(monoNs()));
    out = chunk({event, static_cast<std::size_t>(len)});
    co_await net::async_write(s, net::buffer(out), use_awaitable);
  }
  out = chunk("data: [DONE]\n\n") + "0\r\n\r\n";
  co_await net::async_write(s, net::buffer(out), use_awaitable);
}

awaitable<void> serve(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  std::string in;
  try {
    for (;;) {
      std::size_t headEnd = co_await net::async_read_until(s, net::dynamic_buffer(in), "\r\n\r\n", use_awaitable);
      std::string_view head(in.data(), headEnd);
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      auto q = target.find('?');
      std::string_view path = target.substr(0, q);
      std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
      if (path == "/api/paas/v4/sse") {
        long n = queryValue(query, "n", 10), gap = queryValue(query, "gap_us", 25000),
             delay = queryValue(query, "delay_us", 0);
        in.erase(0, headEnd);
        co_await events(s, n, gap, delay);
        continue;
      }
      std::string body, status = "200 OK";
      if (path == "/api/paas/v4/upload") {
        // Reads and drops a request body of Content-Length bytes.
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string_view::npos)
          length = std::strtoull(head.data() + at + 16, nullptr, 10);
        in.erase(0, headEnd);
        std::size_t have = std::min(length, in.size());
        in.erase(0, have);
        std::vector<char> sink(1 << 16);
        for (std::size_t left = length - have; left > 0;)
          left -= co_await s.async_read_some(net::buffer(sink.data(), std::min(left, sink.size())), use_awaitable);
        body = "{\"bytes\":" + std::to_string(length) + "}";
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await net::async_write(s, net::buffer(out), use_awaitable);
        continue;
      }
      if (path == "/api/paas/v4/models") {
        body = R"({"object":"list","data":[{"id":"glm-4.5"},{"id":"glm-4.5-air"}]})";
      } else {
        status = "404 Not Found";
        body = R"({"error":"not found"})";
      }
      in.erase(0, headEnd);
      std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await net::async_write(s, net::buffer(out), use_awaitable);
    }
  } catch (const std::exception&) {
    // The client went away; nothing to tell anybody.
  }
}

awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(use_awaitable);
    net::co_spawn(acceptor.get_executor(), serve(std::move(s)), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::string host = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::string_view(argv[i]) == "--host") host = argv[i + 1];
  }
  net::io_context io(1);
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(net::ip::make_address(host), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  std::printf("READY port=%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  net::co_spawn(io, listen(acceptor), net::detached);
  io.run();
  return 0;
}
