// The platform's side of the tunnel for the relay benchmark: accepts one
// agent, welcomes it, pushes buyer requests and measures what comes back.
//
//   orvane_tunnel_peer --agent-pid PID [--bytes N] [--runs N] [--sse-events N]
//                      [--sse-streams N] [--concurrent N]
//
// Prints "READY port=N" once listening (loopback, plain WebSocket), then one
// JSON object with every figure when the scenarios are done. Event latency
// uses the provider's CLOCK_MONOTONIC stamp in each server-sent event.
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <utility>  // before asio: its awaitable needs std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using net::awaitable;
using net::use_awaitable;

namespace {

std::int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Req {
  std::string id;
  int status = 0;
  std::size_t bytes = 0;
  std::size_t chunks = 0;
  bool done = false;
  std::string final;  // "end" or the error code
  bool patternOk = true;
  bool checkPattern = false;
  std::string text;  // kept for small (event-stream) bodies
  std::vector<double> latencyUs;
  std::int64_t startNs = 0, endNs = 0;
};

struct ProcSample {
  long rssKb = 0, hwmKb = 0, threads = 0;
  double cpuSeconds = 0;
};

ProcSample sample(int pid) {
  ProcSample s;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  std::ifstream sf("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(sf)), {});
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After ")": state is field 3, utime 14, stime 15 (1-based in proc(5)).
  if (fields.size() > 12) s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

class Peer {
 public:
  Peer(ws::stream<beast::tcp_stream>& s, int agentPid) : ws_(s), pid_(agentPid) {}

  awaitable<void> readLoop() {
    beast::flat_buffer buf;
    std::string decoded;
    for (;;) {
      buf.clear();
      co_await ws_.async_read(buf, use_awaitable);
      std::int64_t now = monoNs();
      std::string_view m(static_cast<const char*>(buf.data().data()), buf.size());
      // Chunks take the fast path; the agent writes them in one fixed shape.
      static constexpr std::string_view kChunk = "{\"t\":\"chunk\",\"id\":\"";
      if (m.substr(0, kChunk.size()) == kChunk) {
        auto idEnd = m.find('"', kChunk.size());
        std::string id(m.substr(kChunk.size(), idEnd - kChunk.size()));
        static constexpr std::string_view kData = "\"data_b64\":\"";
        auto d = m.find(kData, idEnd) + kData.size();
        auto dEnd = m.find('"', d);
        std::string_view b64 = m.substr(d, dEnd - d);
        decoded.resize(b64.size() / 4 * 3);
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        if (!b64.empty() && b64.back() == '=') n -= (b64[b64.size() - 2] == '=') ? 2 : 1;
        decoded.resize(static_cast<std::size_t>(std::max(n, 0)));
        onChunk(id, decoded, now);
        continue;
      }
      Json f = Json::parse(m);
      std::string t = f.value("t", "");
      std::string id = f.value("id", "");
      if (t == "models_report") {
        models_ = f["models"];
        continue;
      }
      auto it = reqs_.find(id);
      if (it == reqs_.end()) continue;
      Req& r = *it->second;
      if (t == "head") {
        r.status = f["status"];
      } else if (t == "end" || t == "err") {
        r.done = true;
        r.final = t == "end" ? "end" : f.value("code", "err");
        r.endNs = now;
        ++finished_;
      }
    }
  }

  void onChunk(const std::string& id, const std::string& data, std::int64_t now) {
    auto it = reqs_.find(id);
    if (it == reqs_.end()) return;
    Req& r = *it->second;
    if (r.checkPattern && r.patternOk) {
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (static_cast<unsigned char>(data[i]) != (r.bytes + i) % 251) {
          r.patternOk = false;
          break;
        }
      }
    }
    r.bytes += data.size();
    ++r.chunks;
    if (!r.checkPattern) {
      r.text += data;
      // Every event carries "t":<ns> stamped by the provider just before its write.
      for (std::size_t p = data.find("\"t\":"); p != std::string::npos; p = data.find("\"t\":", p + 4)) {
        std::int64_t stamp = std::strtoll(data.c_str() + p + 4, nullptr, 10);
        r.latencyUs.push_back((now - stamp) / 1000.0);
      }
    }
  }

  awaitable<void> send(const Json& frame) {
    std::string text = frame.dump();
    co_await ws_.async_write(net::buffer(text), use_awaitable);
  }

  awaitable<Req*> start(const std::string& id, const std::string& path, const std::string& query, bool pattern) {
    auto r = std::make_unique<Req>();
    r->id = id;
    r->checkPattern = pattern;
    r->startNs = monoNs();
    Req* p = r.get();
    reqs_[id] = std::move(r);
    Json frame = {{"t", "req"}, {"id", id}, {"method", "GET"}, {"path", path}, {"query", query}};
    co_await send(frame);
    co_return p;
  }

  awaitable<void> waitAll(const std::vector<Req*>& reqs, ProcSample* peak = nullptr) {
    net::steady_timer timer(co_await net::this_coro::executor);
    int tick = 0;
    for (;;) {
      bool all = std::all_of(reqs.begin(), reqs.end(), [](Req* r) { return r->done; });
      if (peak && (++tick % 20 == 0 || all)) {
        ProcSample s = sample(pid_);
        peak->rssKb = std::max(peak->rssKb, s.rssKb);
        peak->hwmKb = std::max(peak->hwmKb, s.hwmKb);
        peak->threads = std::max(peak->threads, s.threads);
      }
      if (all) co_return;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(use_awaitable);
    }
  }

  std::map<std::string, std::unique_ptr<Req>> reqs_;
  Json models_ = Json::array();
  std::size_t finished_ = 0;
  ws::stream<beast::tcp_stream>& ws_;
  int pid_;
};

struct Options {
  int agentPid = 0;
  std::size_t bytes = 100 * 1024 * 1024;
  int runs = 3;
  int sseEvents = 200;
  int sseStreams = 200;
  int concurrent = 2000;
  int concurrentEvents = 10;
};

awaitable<void> scenarios(tcp::acceptor& acceptor, Options o, Json& out) {
  auto socket = co_await acceptor.async_accept(use_awaitable);
  socket.set_option(tcp::no_delay(true));
  ws::stream<beast::tcp_stream> stream(std::move(socket));
  stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
  stream.read_message_max(0);
  co_await stream.async_accept(use_awaitable);
  Peer peer(stream, o.agentPid);
  {
    beast::flat_buffer hello;
    co_await stream.async_read(hello, use_awaitable);
  }
  stream.text(true);
  Json welcome = {{"t", "welcome"}};
  co_await peer.send(welcome);
  net::co_spawn(co_await net::this_coro::executor, peer.readLoop(), net::detached);

  // Throughput of one large body.
  std::vector<double> mbps;
  bool bodyOk = true;
  for (int i = 0; i < o.runs; ++i) {
    Req* r = co_await peer.start("big" + std::to_string(i), "/api/paas/v4/sim/large",
                                 "size=" + std::to_string(o.bytes) + "&piece=65536", true);
    std::vector<Req*> one{r};
    co_await peer.waitAll(one);
    bodyOk = bodyOk && r->final == "end" && r->bytes == o.bytes && r->patternOk;
    mbps.push_back(o.bytes / ((r->endNs - r->startNs) / 1e9) / 1e6);
    out["throughput_chunks"] = r->chunks;
  }
  out["throughput_mb_s"] = mbps;
  out["throughput_ok"] = bodyOk;

  // Event latency with one stream, then with many at once.
  std::vector<int> streamCounts{1, o.sseStreams};
  for (int streams : streamCounts) {
    std::vector<Req*> rs;
    for (int i = 0; i < streams; ++i) {
      rs.push_back(co_await peer.start("sse" + std::to_string(streams) + "-" + std::to_string(i), "/api/paas/v4/sim/sse",
                                       "n=" + std::to_string(o.sseEvents) + "&gap_ms=25", false));
    }
    co_await peer.waitAll(rs);
    std::vector<double> lat;
    bool ok = true;
    for (Req* r : rs) {
      lat.insert(lat.end(), r->latencyUs.begin(), r->latencyUs.end());
      ok = ok && r->final == "end" && r->latencyUs.size() == static_cast<std::size_t>(o.sseEvents);
    }
    Json& s = out["sse"][std::to_string(streams)];
    s["events"] = lat.size();
    s["p50_us"] = percentile(lat, 0.50);
    s["p99_us"] = percentile(lat, 0.99);
    s["max_us"] = percentile(lat, 1.0);
    s["ok"] = ok;
  }

  // Many streaming requests at once on this one tunnel.
  ProcSample before = sample(o.agentPid);
  ProcSample peak;
  std::vector<Req*> rs;
  auto t0 = monoNs();
  for (int i = 0; i < o.concurrent; ++i) {
    rs.push_back(co_await peer.start("c" + std::to_string(i), "/api/paas/v4/sim/sse",
                                     "n=" + std::to_string(o.concurrentEvents) + "&gap_ms=300", false));
  }
  co_await peer.waitAll(rs, &peak);
  auto t1 = monoNs();
  ProcSample after = sample(o.agentPid);
  int complete = 0;
  for (Req* r : rs) {
    bool ok = r->final == "end" && r->status == 200 && r->latencyUs.size() == static_cast<std::size_t>(o.concurrentEvents) &&
              r->text.size() >= 14 && r->text.compare(r->text.size() - 14, 14, "data: [DONE]\n\n") == 0;
    complete += ok;
  }
  Json& c = out["concurrent"];
  c["requests"] = o.concurrent;
  c["complete"] = complete;
  c["seconds"] = (t1 - t0) / 1e9;
  c["threads_before"] = before.threads;
  c["threads_peak"] = peak.threads;
  c["rss_before_mb"] = before.rssKb / 1024.0;
  c["rss_peak_mb"] = peak.rssKb / 1024.0;
  c["hwm_mb"] = after.hwmKb / 1024.0;
  c["cpu_seconds"] = after.cpuSeconds - before.cpuSeconds;
  out["models"] = peer.models_;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::atol(argv[i + 1]);
    if (k == "--agent-pid") o.agentPid = static_cast<int>(v);
    else if (k == "--bytes") o.bytes = static_cast<std::size_t>(v);
    else if (k == "--runs") o.runs = static_cast<int>(v);
    else if (k == "--sse-events") o.sseEvents = static_cast<int>(v);
    else if (k == "--sse-streams") o.sseStreams = static_cast<int>(v);
    else if (k == "--concurrent") o.concurrent = static_cast<int>(v);
    else if (k == "--concurrent-events") o.concurrentEvents = static_cast<int>(v);
  }
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  std::printf("READY port=%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  // The agent's pid is only known once it runs: read it from stdin.
  if (o.agentPid == 0 && std::scanf("%d", &o.agentPid) != 1) return 2;
  Json out;
  std::string failure;
  net::co_spawn(io, scenarios(acceptor, o, out), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      }
    }
    io.stop();
  });
  io.run();
  if (!failure.empty()) {
    std::fprintf(stderr, "peer failed: %s\n", failure.c_str());
    return 1;
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
