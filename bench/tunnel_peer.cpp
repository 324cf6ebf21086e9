// The platform's side of the tunnel for the relay benchmark, and the one
// client whose clock and event parsing measure both the relay and nginx.
//
//   orvane_tunnel_peer
//
// Prints "READY port=N" once listening (loopback, plain WebSocket), then
// takes one command per line on stdin and answers each with one JSON line:
//
//   agent PID                 accept the agent's tunnel, welcome it
//   get PATH QUERY            one body through the relay; checks every byte
//                             against the pattern byte i = i % 251
//   sse STREAMS N GAP_US      N events on each of STREAMS streams at once
//                             through the relay; latency percentiles
//   http-sse PORT STREAMS N GAP_US
//                             the same through an HTTP/1.1 proxy on PORT
//   many STREAMS N GAP_US     STREAMS event streams at once on the tunnel;
//                             completeness and the agent's RSS, threads, CPU
//   post PATH BYTES FRAG      one request body of BYTES through the relay,
//                             in one frame (FRAG 0) or fragmented (1); the
//                             agent's memory high-water mark
//   quit
//
// Event latency is receipt time minus the CLOCK_MONOTONIC stamp that the
// provider (orvane_sse_provider) writes into each event. Streams start
// staggered over one gap, as independent buyers would.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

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
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base64.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using net::awaitable;
using net::use_awaitable;

namespace {

constexpr std::string_view kSsePath = "/api/paas/v4/sse";

std::int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The byte pattern of the benchmark's large file, long enough that any chunk
// of up to 64 KiB compares with one memcmp from offset % 251.
const std::string& pattern() {
  static const std::string p = [] {
    std::string s(251 + 65536, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }();
  return p;
}

// One stream's received body: either checked against the pattern, or split
// into server-sent events whose stamps become latencies.
struct Stream {
  bool checkPattern = false;
  bool patternOk = true;
  std::size_t bytes = 0, chunks = 0;
  std::string pending;  // an event not complete yet
  std::size_t events = 0;
  bool sawDoneEvent = false;
  std::vector<double> latencyUs;
  std::vector<std::pair<std::int64_t, double>> lateEvents;  // provider's stamp (ns), latency (us), for those over 1 ms
  int status = 0;
  bool done = false;
  std::string final;  // "end" or the error code
  std::int64_t startNs = 0, endNs = 0;

  void onData(std::string_view data, std::int64_t now) {
    ++chunks;
    if (checkPattern) {
      for (std::size_t at = 0; patternOk && at < data.size();) {
        std::size_t n = std::min<std::size_t>(data.size() - at, 65536);
        patternOk = std::memcmp(data.data() + at, pattern().data() + (bytes + at) % 251, n) == 0;
        at += n;
      }
      bytes += data.size();
      return;
    }
    bytes += data.size();
    pending.append(data);
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find("\n\n", at)) != std::string::npos; at = end + 2) {
      std::string_view event(pending.data() + at, end - at);
      ++events;
      if (event == "data: [DONE]") sawDoneEvent = true;
      if (auto t = event.find("\"t\":"); t != std::string_view::npos) {
        std::int64_t stamp = std::strtoll(event.data() + t + 4, nullptr, 10);
        latencyUs.push_back((now - stamp) / 1000.0);
        if (latencyUs.back() > 1000) lateEvents.emplace_back(stamp, latencyUs.back());
      }
    }
    pending.erase(0, at);
  }
};

struct ProcSample {
  long rssKb = 0, hwmKb = 0, threads = 0;
  std::size_t openAtPeak = 0;  // streams not ended when RSS was at its highest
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
  if (close == std::string::npos) return s;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After ")": state is field 3, utime 14, stime 15 (1-based in proc(5)).
  if (fields.size() > 12) s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
  return s;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

Json latencyFigures(const std::vector<Stream*>& streams, long eventsPerStream) {
  std::vector<double> lat;
  bool ok = true;
  for (Stream* s : streams) {
    lat.insert(lat.end(), s->latencyUs.begin(), s->latencyUs.end());
    ok = ok && s->status == 200 && s->latencyUs.size() == static_cast<std::size_t>(eventsPerStream) && s->sawDoneEvent;
  }
  Json j;
  j["events"] = lat.size();
  j["ok"] = ok;
  j["p50_us"] = percentile(lat, 0.50);
  j["p99_us"] = percentile(lat, 0.99);
  j["max_us"] = percentile(lat, 1.0);
  // The late events with their times, to line up against the machine's stalls.
  Json late = Json::array();
  for (Stream* s : streams)
    for (auto& [stamp, us] : s->lateEvents)
      if (late.size() < 2000) late.push_back(Json::array({stamp / 1e6, us}));
  j["late"] = late;
  return j;
}

std::string sseQuery(long events, long gapUs, int i, int streams) {
  // The first event waits until every stream is set up (half a millisecond
  // per stream, at most a second): latency is measured in the steady state.
  long setupUs = 10000 + std::min(500L * streams, 1000000L);
  return "n=" + std::to_string(events) + "&gap_us=" + std::to_string(gapUs) +
         "&delay_us=" + std::to_string(setupUs + gapUs * i / std::max(streams, 1));
}

// Waits, polling every millisecond, until `left` reaches zero.
awaitable<void> waitFor(const std::size_t& left, int agentPid = 0, ProcSample* peak = nullptr) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (int tick = 0;; ++tick) {
    if (peak && (tick % 20 == 0 || left == 0)) {
      ProcSample s = sample(agentPid);
      if (s.rssKb > peak->rssKb) peak->openAtPeak = left;
      peak->rssKb = std::max(peak->rssKb, s.rssKb);
      peak->threads = std::max(peak->threads, s.threads);
    }
    if (left == 0) co_return;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(use_awaitable);
  }
}

// The tunnel: requests out as "req" frames, answers demultiplexed by id.
class Tunnel {
 public:
  explicit Tunnel(ws::stream<beast::tcp_stream> s) : ws_(std::move(s)) {}

  awaitable<void> welcome() {
    beast::flat_buffer hello;
    co_await ws_.async_read(hello, use_awaitable);
    ws_.text(true);
    // Named: GCC 12 cannot take a braced temporary inside co_await.
    Json frame = {{"t", "welcome"}};
    co_await send(frame);
  }

  awaitable<void> readLoop() {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      co_await ws_.async_read(buf, use_awaitable);
      std::int64_t now = monoNs();
      std::string_view m(static_cast<const char*>(buf.data().data()), buf.size());
      // Chunks take the fast path; the agent writes them in one fixed shape.
      static constexpr std::string_view kChunk = "{\"t\":\"chunk\",\"id\":\"";
      if (m.substr(0, kChunk.size()) == kChunk) {
        auto idEnd = m.find('"', kChunk.size());
        std::string_view id = m.substr(kChunk.size(), idEnd - kChunk.size());
        static constexpr std::string_view kData = "\"data_b64\":\"";
        auto d = m.find(kData, idEnd) + kData.size();
        auto dEnd = m.find('"', d);
        std::string_view b64 = m.substr(d, dEnd - d);
        // The application's own strict decoder: OpenSSL's byte-wise one kept
        // this peer busier than the agent it measures.
        auto decoded = orvane::base64::decode(b64);
        if (auto it = streams_.find(std::string(id)); it != streams_.end()) {
          if (!decoded) it->second->patternOk = false;
          it->second->onData(decoded ? std::string_view(*decoded) : std::string_view(), now);
        }
        continue;
      }
      Json f = Json::parse(m);
      std::string t = f.value("t", "");
      auto it = streams_.find(f.value("id", ""));
      if (it == streams_.end()) continue;
      Stream& r = *it->second;
      if (t == "head") {
        r.status = f["status"];
      } else if (t == "end" || t == "err") {
        r.done = true;
        r.final = t == "end" ? "end" : f.value("code", "err");
        r.endNs = now;
        --open_;
      }
    }
  }

  awaitable<void> send(const Json& frame) {
    std::string text = frame.dump();
    co_await ws_.async_write(net::buffer(text), use_awaitable);
  }

  // Arguments by value: a coroutine must own what it reads after suspending.
  awaitable<Stream*> start(std::string id, std::string path, std::string query, bool pattern) {
    auto r = std::make_unique<Stream>();
    r->checkPattern = pattern;
    r->startNs = monoNs();
    Stream* p = r.get();
    streams_[id] = std::move(r);
    ++open_;
    Json frame = {{"t", "req"}, {"id", id}, {"method", "GET"}, {"path", path}, {"query", query}};
    co_await send(frame);
    co_return p;
  }

  // A "req" with a body of `bytes` pattern bytes, as one WebSocket frame or
  // (fragment) in Beast's default pieces.
  awaitable<Stream*> post(std::string id, std::string path, std::size_t bytes, bool fragment) {
    auto r = std::make_unique<Stream>();
    r->startNs = monoNs();
    Stream* p = r.get();
    streams_[id] = std::move(r);
    ++open_;
    std::string body(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>(i % 251);
    std::string text = R"({"t":"req","id":")" + id + R"(","method":"POST","path":")" + path + R"(","body_b64":")";
    std::size_t at = text.size();
    text.resize(at + 4 * ((bytes + 2) / 3));
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + at), reinterpret_cast<const unsigned char*>(body.data()),
                    static_cast<int>(bytes));
    std::string().swap(body);
    text += "\"}";
    ws_.auto_fragment(fragment);
    co_await ws_.async_write(net::buffer(text), use_awaitable);
    ws_.auto_fragment(true);
    co_return p;
  }

  // Streams that have not ended yet.
  const std::size_t& open() const { return open_; }
  void forget() { streams_.clear(); }

 private:
  ws::stream<beast::tcp_stream> ws_;
  std::unordered_map<std::string, std::unique_ptr<Stream>> streams_;
  std::size_t open_ = 0;
};

// One event stream through an HTTP/1.1 proxy: the same Stream, fed from a
// hand-decoded chunked body.
awaitable<void> httpStream(unsigned short port, std::string target, Stream& s, std::size_t& left) {
  tcp::socket sock(co_await net::this_coro::executor);
  co_await sock.async_connect({net::ip::make_address("127.0.0.1"), port}, use_awaitable);
  sock.set_option(tcp::no_delay(true));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  co_await net::async_write(sock, net::buffer(req), use_awaitable);
  std::string in;
  std::size_t headEnd = co_await net::async_read_until(sock, net::dynamic_buffer(in), "\r\n\r\n", use_awaitable);
  s.status = std::atoi(in.c_str() + 9);
  bool chunked = in.substr(0, headEnd).find("chunked") != std::string::npos;
  in.erase(0, headEnd);
  // Chunked decoding: a size line, `need` bytes of data, a CRLF.
  enum { kSize, kData, kCrlf } state = kSize;
  std::size_t need = 0;
  bool ended = false;
  char buf[65536];
  std::string data;
  std::int64_t now = monoNs();
  for (;;) {
    data.clear();
    if (!chunked) data.swap(in);
    while (chunked && !ended) {
      if (state == kSize) {
        auto eol = in.find("\r\n");
        if (eol == std::string::npos) break;
        need = std::strtoul(in.c_str(), nullptr, 16);
        in.erase(0, eol + 2);
        ended = need == 0;
        state = kData;
      } else if (state == kData) {
        std::size_t n = std::min(need, in.size());
        data.append(in, 0, n);
        in.erase(0, n);
        need -= n;
        if (need > 0) break;
        state = kCrlf;
      } else {
        if (in.size() < 2) break;
        in.erase(0, 2);
        state = kSize;
      }
    }
    if (!data.empty()) s.onData(data, now);
    if (ended) break;
    boost::system::error_code ec;
    std::size_t n = co_await sock.async_read_some(net::buffer(buf), net::redirect_error(use_awaitable, ec));
    now = monoNs();
    if (ec) break;
    in.append(buf, n);
  }
  s.done = true;
  s.final = ended || !chunked ? "end" : "cut";
  --left;
}

int agentPid = 0;

awaitable<Json> command(const std::vector<std::string>& w, tcp::acceptor& acceptor, std::unique_ptr<Tunnel>& tunnel) {
  auto ex = co_await net::this_coro::executor;
  auto arg = [&](std::size_t i) { return i < w.size() ? std::atol(w[i].c_str()) : 0L; };
  Json out;
  if (w[0] == "agent") {
    agentPid = static_cast<int>(arg(1));
    auto socket = co_await acceptor.async_accept(use_awaitable);
    socket.set_option(tcp::no_delay(true));
    ws::stream<beast::tcp_stream> stream(std::move(socket));
    stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    stream.read_message_max(0);
    co_await stream.async_accept(use_awaitable);
    tunnel = std::make_unique<Tunnel>(std::move(stream));
    co_await tunnel->welcome();
    net::co_spawn(ex, tunnel->readLoop(), net::detached);
    out["ok"] = true;
  } else if (w[0] == "get") {
    static int seq = 0;
    ProcSample a0 = sample(agentPid);
    double c0 = selfCpuSeconds();
    std::string id = "get" + std::to_string(++seq), query = w.size() > 2 ? w[2] : "";
    Stream* r = co_await tunnel->start(id, w.at(1), query, true);
    co_await waitFor(tunnel->open());
    double secs = (r->endNs - r->startNs) / 1e9;
    out["ok"] = r->final == "end" && r->status == 200 && r->patternOk;
    out["bytes"] = r->bytes;
    out["chunks"] = r->chunks;
    out["seconds"] = secs;
    out["mb_s"] = r->bytes / secs / 1e6;
    out["peer_cpu_s"] = selfCpuSeconds() - c0;
    out["agent_cpu_s"] = sample(agentPid).cpuSeconds - a0.cpuSeconds;
    tunnel->forget();
  } else if (w[0] == "post") {
    // post PATH BYTES FRAGMENT: one request body through the relay; the
    // agent's memory before and at its high-water mark.
    static int seq = 0;
    ProcSample before = sample(agentPid);
    std::string id = "post" + std::to_string(++seq);
    Stream* r = co_await tunnel->post(id, w.at(1), static_cast<std::size_t>(arg(2)), arg(3) != 0);
    co_await waitFor(tunnel->open());
    ProcSample after = sample(agentPid);
    out["ok"] = r->final == "end" && r->status == 200;
    out["final"] = r->final;
    out["status"] = r->status;
    out["rss_before_mb"] = before.rssKb / 1024.0;
    out["hwm_before_mb"] = before.hwmKb / 1024.0;
    out["hwm_mb"] = after.hwmKb / 1024.0;
    out["rss_after_mb"] = after.rssKb / 1024.0;
    out["seconds"] = (r->endNs - r->startNs) / 1e9;
    tunnel->forget();
  } else if (w[0] == "sse" || w[0] == "many") {
    static int seq = 0;
    int streams = static_cast<int>(arg(1));
    long events = arg(2), gap = arg(3);
    ProcSample before = sample(agentPid), peak;
    double c0 = selfCpuSeconds();
    std::int64_t t0 = monoNs();
    std::vector<Stream*> rs;
    ++seq;
    for (int i = 0; i < streams; ++i) {
      std::string id = "s" + std::to_string(seq) + "-" + std::to_string(i), query = sseQuery(events, gap, i, streams);
      Stream* r = co_await tunnel->start(id, std::string(kSsePath), query, false);
      rs.push_back(r);
    }
    co_await waitFor(tunnel->open(), agentPid, w[0] == "many" ? &peak : nullptr);
    ProcSample after = sample(agentPid);
    out = latencyFigures(rs, events);
    int complete = 0;
    for (Stream* r : rs)
      complete += r->final == "end" && r->status == 200 && r->latencyUs.size() == static_cast<std::size_t>(events) &&
                  r->sawDoneEvent;
    out["complete"] = complete;
    out["streams"] = streams;
    out["seconds"] = (monoNs() - t0) / 1e9;
    out["threads_before"] = before.threads;
    out["threads_peak"] = peak.threads;
    out["threads_after"] = after.threads;
    out["rss_before_mb"] = before.rssKb / 1024.0;
    out["rss_peak_mb"] = peak.rssKb / 1024.0;
    out["open_at_peak"] = peak.openAtPeak;
    out["hwm_mb"] = after.hwmKb / 1024.0;
    out["agent_cpu_s"] = after.cpuSeconds - before.cpuSeconds;
    out["peer_cpu_s"] = selfCpuSeconds() - c0;
    tunnel->forget();
  } else if (w[0] == "http-sse") {
    auto port = static_cast<unsigned short>(arg(1));
    int streams = static_cast<int>(arg(2));
    long events = arg(3), gap = arg(4);
    std::vector<std::unique_ptr<Stream>> owned;
    std::vector<Stream*> rs;
    std::size_t left = static_cast<std::size_t>(streams);
    double c0 = selfCpuSeconds();
    for (int i = 0; i < streams; ++i) {
      owned.push_back(std::make_unique<Stream>());
      rs.push_back(owned.back().get());
      std::string target = std::string(kSsePath) + "?" + sseQuery(events, gap, i, streams);
      net::co_spawn(ex, httpStream(port, target, *rs.back(), left), [&left, s = rs.back()](std::exception_ptr e) {
        if (e && !s->done) {
          s->done = true;
          s->final = "failed";
          --left;
        }
      });
    }
    co_await waitFor(left);
    out = latencyFigures(rs, events);
    out["peer_cpu_s"] = selfCpuSeconds() - c0;
  } else {
    out["error"] = "unknown command " + w[0];
  }
  co_return out;
}

awaitable<void> commands(tcp::acceptor& acceptor) {
  auto ex = co_await net::this_coro::executor;
  net::posix::stream_descriptor in(ex, ::dup(0));
  std::unique_ptr<Tunnel> tunnel;
  std::string buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await net::async_read_until(in, net::dynamic_buffer(buf), '\n',
                                                   net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::istringstream line(buf.substr(0, n));
    buf.erase(0, n);
    std::vector<std::string> words;
    for (std::string word; line >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "quit") co_return;
    Json out = co_await command(words, acceptor, tunnel);
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  net::io_context io(1);
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  std::printf("READY port=%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  int status = 0;
  net::co_spawn(io, commands(acceptor), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "peer failed: %s\n", ex.what());
        status = 1;
      }
    }
    io.stop();
  });
  io.run();
  return status;
}
