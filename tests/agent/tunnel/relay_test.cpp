// handleReq against the provider simulator over loopback, through a fake
// tunnel connection that records every frame.
#include <set>

#include "tunnel/relay_fixture.h"

namespace orvane::tunnel::testing {
namespace {

using orvane::testing::httpGet;

// Sends request frames through handleReq to a live provider simulator and checks the frames that
// come back: a head, then chunks, then one end or err. Each test gets a fresh link, which records
// frames by request id, but the simulator is shared by the suite, so its request counter is
// compared with a value read beforehand. Cancels, time limits, a stalled tunnel and a lost
// connection are driven through the link while a request runs. A test must leave its links able to
// drain, because the fixture's teardown waits until no transfer, timer or table entry is left.
class Relay : public RelayTest {
 protected:
  // Each call is a new HTTP request to the simulator, bypassing the relay. The fetch itself does
  // not raise the "requests" counter, which is why tests can expect exactly before or before + 1.
  Json providerStats() { return Json::parse(httpGet(provider("/_sim/provider/stats")).body); }
};

TEST_F(Relay, EchoRoundTripReplacesKeyAndKeepsBodyExact) {
  std::string body;
  for (int r = 0; r < 8192; ++r)
    for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));  // 2 MiB, every byte value
  // The path lacks its leading slash and holds dot segments, so the echo also shows that the
  // normalized form is what gets sent. Content-Length: 1 would cut the body short if it were
  // passed on.
  auto frames = roundTrip(req("e1", "POST", "api/paas/v4/./echo/../echo/x", "a=1&b=%2F",
                              {{"authorization", "Bearer buyer-secret"},
                               {"accept-encoding", "gzip, br"},
                               {"x-custom-THING", "v"},
                               {"content-type", "application/octet-stream"},
                               {"host", "evil.example"},
                               {"content-length", "1"},
                               {"transfer-encoding", "chunked"},
                               {"connection", "close"},
                               {"x-empty", ""}},
                              body));
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front()["t"], "head");
  EXPECT_EQ(frames.front()["status"], 200);
  // Comparing the whole object shows that the end frame has no fields besides t and id.
  EXPECT_EQ(frames.back(), Json::parse(R"({"t":"end","id":"e1"})"));
  for (auto& [name, value] : frames.front()["headers"].items()) {
    EXPECT_EQ(name, Json(name).get<std::string>());
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    EXPECT_NE(name, "content-length");
  }
  Json echo = Json::parse(bodyOf(frames));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/api/paas/v4/echo/x");
  EXPECT_EQ(echo["query"], "a=1&b=%2F");
  EXPECT_EQ(echo["body_len"], body.size());
  EXPECT_EQ(base64::decode(echo["body_b64"].get<std::string>()).valueOr("<not base64>"), body);

  // The buyer's headers under canonical names plus only what the agent sets.
  std::set<std::string> names;
  for (const auto& h : echo["headers"]) names.insert(h[0].get<std::string>());
  // The sets must be equal, so a header added by the HTTP client itself, such as User-Agent or
  // Accept, fails the test as surely as a missing one.
  std::set<std::string> want = {"Host", "X-Custom-Thing", "Content-Type", "X-Empty",
                                "Authorization", "Accept-Encoding", "Content-Length"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(headerOf(echo, "Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(headerOf(echo, "Accept-Encoding"), "identity");
  // Host follows the provider's URL and not the buyer's "evil.example".
  EXPECT_EQ(headerOf(echo, "Host"), "127.0.0.1:" + std::to_string(sim_->providerPort()));
  // The length is that of the decoded body, 8192 * 256 = 2097152.
  EXPECT_EQ(headerOf(echo, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(headerOf(echo, "X-Empty"), "");
}

// An empty method is sent as GET. A body gets a Content-Length whatever the method, even on GET;
// without one, POST states 0 while GET and DELETE send no length at all.
TEST_F(Relay, MethodsAndBodyFraming) {
  struct Case {
    std::string method, body, wantMethod, wantLength;
  } cases[] = {
      {"", "", "GET", "<absent>"},
      {"GET", "", "GET", "<absent>"},
      {"POST", "", "POST", "0"},
      {"PUT", "{}", "PUT", "2"},
      {"DELETE", "", "DELETE", "<absent>"},
      {"PATCH", "abc", "PATCH", "3"},
      {"GET", "xyz", "GET", "3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "m" + std::to_string(n++);
    auto frames = roundTrip(req(id, c.method, "/api/paas/v4/echo", "", {}, c.body));
    ASSERT_EQ(frames.back()["t"], "end") << c.method;
    Json echo = Json::parse(bodyOf(frames));
    EXPECT_EQ(echo["method"], c.wantMethod);
    EXPECT_EQ(headerOf(echo, "Content-Length"), c.wantLength) << c.method;
    // HTTP clients tend to add these four on their own; the provider must see what the buyer sent,
    // and here the buyer sent no headers.
    EXPECT_EQ(headerOf(echo, "Accept"), "<absent>");
    EXPECT_EQ(headerOf(echo, "Expect"), "<absent>");
    EXPECT_EQ(headerOf(echo, "User-Agent"), "<absent>");
    EXPECT_EQ(headerOf(echo, "Content-Type"), "<absent>");
    EXPECT_EQ(base64::decode(echo["body_b64"].get<std::string>()).valueOr("<not base64>"), c.body);
  }
  // HEAD stays out of the table because its response has no body, so there is no echo to parse.
  auto head = roundTrip(req("h", "HEAD", "/api/paas/v4/echo"));
  EXPECT_EQ(kinds(head), "head,end");
}

TEST_F(Relay, ServerSentEventsStreamPieceByPiece) {
  // Six events 150 ms apart keep the stream open for a good half second after the first chunk,
  // time enough to see it unfinished.
  relay(link_, req("s1", "POST", "/api/paas/v4/sim/sse", "n=6&gap_ms=150"));
  // A piece reaches the tunnel while the provider is still writing.
  ASSERT_TRUE(eventually([&] {
    auto f = framesFor(link_, "s1");
    return f.size() >= 2 && f[1]["t"] == "chunk";
  }));
  EXPECT_FALSE(isFinal(framesFor(link_, "s1").back()));
  auto frames = waitFinal(link_, "s1");
  EXPECT_EQ(frames.front()["headers"]["content-type"], "text/event-stream");
  std::size_t chunks = 0;
  std::string body = bodyOf(frames, &chunks);
  // At least one chunk per event: the relay must not collect events into a larger piece.
  EXPECT_GE(chunks, 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NE(body.find("data: {\"i\":" + std::to_string(i) + ","), std::string::npos);
  // The closing event is 14 bytes long, counting its two newlines.
  EXPECT_EQ(body.substr(body.size() - 14), "data: [DONE]\n\n");
  EXPECT_EQ(frames.back()["t"], "end");
}

TEST_F(Relay, LargeBodyIsChunkedAndReassembled) {
  const std::size_t size = 3'000'000;
  // Pieces of 70000 bytes exceed the 32768 allowed in a chunk, which bodyOf checks, so a single
  // provider write has to be split.
  auto frames = roundTrip(req("L", "GET", "/api/paas/v4/sim/large", "size=3000000&piece=70000"));
  std::size_t chunks = 0;
  EXPECT_EQ(bodyOf(frames, &chunks), largeBody(size));
  // Integer division gives 91; the body really needs 92 chunks of full size, so this is a lower
  // bound.
  EXPECT_GE(chunks, size / 32768);
  EXPECT_EQ(frames.back()["t"], "end");
}

// A slow tunnel: while a chunk frame waits, no further read happens, so at
// most one chunk per request is ever outstanding.
TEST_F(Relay, ChunkWaitsForTheTunnelBeforeTheNextRead) {
  // The hold must be in place before the request starts, or the first chunks would pass
  // unhindered.
  link_->hold(true);
  relay(link_, req("bp", "GET", "/api/paas/v4/sim/large", "size=2000000&piece=100000"));
  auto chunkCount = [&] {
    std::size_t n = 0;
    for (auto& f : framesFor(link_, "bp")) n += f["t"] == "chunk";
    return n;
  };
  // Twelve rounds use at most 12 * 32768 = 393216 of the 2000000 bytes, so the body cannot run out
  // and hide a missing chunk.
  for (std::size_t round = 1; round <= 12; ++round) {
    ASSERT_TRUE(eventually([&] { return chunkCount() == round; })) << "round " << round;
    // The pause gives a wrongly early chunk time to show up; the first round waits longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 1 ? 300 : 20));
    EXPECT_EQ(chunkCount(), round) << "a second chunk was read while one was waiting";
    // Letting the held chunk go is what allows the next one to appear.
    link_->releaseHeld();
  }
  link_->hold(false);
  auto frames = waitFinal(link_, "bp");
  EXPECT_EQ(bodyOf(frames), largeBody(2'000'000));
}

// The peer stops reading for 2 s while 50 streams run: each request holds
// one chunk frame on its way and one read being filled, its transfer waits
// (so the provider is stopped), and every stream then completes intact.
TEST_F(Relay, StalledTunnelHoldsTwoReadsPerStreamThenEveryStreamCompletes) {
  constexpr int kStreams = 50;
  const std::size_t size = 1'000'000;
  auto chunks = [&](const std::string& id) {
    std::size_t n = 0;
    for (auto& f : framesFor(link_, id)) n += f["t"] == "chunk";
    return n;
  };
  link_->hold(true);
  for (int i = 0; i < kStreams; ++i)
    relay(link_, req("st" + std::to_string(i), "GET", "/api/paas/v4/sim/large", "size=1000000&piece=65536"));
  // A paused transfer means its second read has no place to go yet, so the stall is measured only
  // once all 50 have reached that state.
  ASSERT_TRUE(eventually([&] { return link_->pausedTransfers() == kStreams; }, std::chrono::seconds(60)))
      << link_->pausedTransfers() << " of " << kStreams << " paused";
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the stall itself
  EXPECT_EQ(link_->pausedTransfers(), static_cast<std::size_t>(kStreams));
  // The second read is not a frame yet, so one chunk is counted per stream.
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(chunks("st" + std::to_string(i)), 1u) << i;
  link_->hold(false);
  for (int i = 0; i < kStreams; ++i) {
    auto frames = waitFinal(link_, "st" + std::to_string(i));
    EXPECT_EQ(frames.back()["t"], "end");
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two bodies of a megabyte each.
    EXPECT_TRUE(bodyOf(frames) == largeBody(size)) << i;
  }
}

// A cancel that finds the transfer paused behind a stalled tunnel ends it:
// nothing more is sent for the request, not even once the tunnel moves.
TEST_F(Relay, CancelDuringAPausedTransfer) {
  link_->hold(true);
  relay(link_, req("cp", "GET", "/api/paas/v4/sim/large", "size=2000000&piece=65536"));
  ASSERT_TRUE(eventually([&] { return link_->pausedTransfers() == 1; }));
  link_->cancel("cp");
  ASSERT_TRUE(eventually([&] { return link_->activeTransfers() == 0 && link_->tableSize() == 0; }));
  link_->hold(false);
  // Running an empty task gives the link a turn after the hold ends, so a frame sent late would be
  // seen below.
  link_->runSync([] {});
  auto frames = framesFor(link_, "cp");
  // No err follows, because the head is already out; only a cancel before the head is answered
  // with "aborted". The metrics count it as cancelled all the same.
  EXPECT_EQ(kinds(frames), "head,chunk");
  EXPECT_EQ(link_->metrics().errors()["cancelled"], 1u);
  EXPECT_EQ(link_->metrics().inFlight.load(), 0);
}

TEST_F(Relay, RedirectIsRelayedNotFollowed) {
  int before = providerStats()["requests"];
  auto frames = roundTrip(req("r", "GET", "/api/paas/v4/sim/redirect"));
  ASSERT_EQ(kinds(frames), "head,chunk,end");
  EXPECT_EQ(frames[0]["status"], 302);
  EXPECT_EQ(frames[0]["headers"]["location"], "/api/paas/v4/echo/redirected");
  EXPECT_EQ(bodyOf(frames), "moved");
  // Following the Location would have made a second request to the same simulator.
  EXPECT_EQ(providerStats()["requests"].get<int>(), before + 1);
}

// A provider's error status is still a complete exchange: it ends with "end", and "err" is left
// for requests the relay refuses or cannot finish.
TEST_F(Relay, ErrorStatusesAreRelayedLikeAnyOther) {
  for (int code : {400, 401, 404, 429, 500, 503}) {
    std::string id = "st" + std::to_string(code);
    auto frames = roundTrip(req(id, "POST", "/api/paas/v4/sim/status/" + std::to_string(code)));
    ASSERT_EQ(kinds(frames), "head,chunk,end") << code;
    EXPECT_EQ(frames[0]["status"], code);
    EXPECT_EQ(bodyOf(frames), "{\"error\":\"status " + std::to_string(code) + "\"}");
  }
}

TEST_F(Relay, EmptyBodyGivesHeadThenEnd) {
  auto frames = roundTrip(req("z", "GET", "/api/paas/v4/sim/empty"));
  // No chunk frame is sent for an empty body, not even one with empty data.
  EXPECT_EQ(kinds(frames), "head,end");
  EXPECT_EQ(frames[0]["status"], 200);
}

// The 200-style head is long gone when the body breaks off, so the failure can be reported only in
// the last frame. The five bytes received before it are still delivered.
TEST_F(Relay, BrokenBodyEndsWithUpstreamFailed) {
  auto frames = roundTrip(req("b", "GET", "/api/paas/v4/sim/broken", "after=5"));
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front()["t"], "head");
  EXPECT_EQ(bodyOf(frames), "xxxxx");
  EXPECT_EQ(frames.back()["t"], "err");
  EXPECT_EQ(frames.back()["code"], "upstream_failed");
  EXPECT_FALSE(frames.back()["message"].get<std::string>().empty());
}

TEST_F(Relay, HeadFilterOnARealResponse) {
  // With count=0 the response stays under the 32-header cap, so a header missing here was filtered
  // by name or length and not crowded out.
  auto frames = roundTrip(req("h0", "GET", "/api/paas/v4/sim/headers", "count=0"));
  const Json& h = frames.front()["headers"];
  EXPECT_EQ(h["x-two"], "first");
  EXPECT_EQ(h["x-long-2048"], std::string(2048, 'a'));
  EXPECT_FALSE(h.contains("x-long-2049"));
  EXPECT_FALSE(h.contains("x-" + std::string(127, 'n')));
  for (const char* gone : {"content-length", "content-encoding", "keep-alive", "connection", "transfer-encoding"})
    EXPECT_FALSE(h.contains(gone)) << gone;
  EXPECT_EQ(bodyOf(frames), "ok");

  auto many = roundTrip(req("h40", "GET", "/api/paas/v4/sim/headers", "count=40"));
  EXPECT_EQ(many.front()["headers"].size(), 32u);
}

TEST_F(Relay, RefusedBeforeAnythingIsSent) {
  // The code tells which step refused: the path check gives forbidden_target, the body's decoding
  // bad_body, and the method, header and URL checks bad_request. A newline in the path passes the
  // first check and fails when the URL is built.
  struct Case {
    Frame frame;
    std::string code, message;
  } cases[] = {
      {req("f1", "GET", ""), "forbidden_target", "path 不在白名单"},
      {req("f2", "GET", "/api/paas/v4/"), "forbidden_target", "path 不在白名单"},
      {req("f3", "GET", "/api/paas/v4/%2e%2e/x"), "forbidden_target", "path 不在白名单"},
      {req("f4", "GET", "/api/paas/v4/../../etc/passwd"), "forbidden_target", "path 不在白名单"},
      {req("f5", "GET", "/api/paas/v4/" + std::string(2036, 'x')), "forbidden_target", "path 不在白名单"},
      {req("b1", "POST", "/api/paas/v4/echo"), "bad_body", "illegal base64 data at input byte 4"},
      {req("q1", "GE T", "/api/paas/v4/echo"), "bad_request", "invalid method \"GE T\""},
      {req("q2", "GET\r\nX-Evil: 1", "/api/paas/v4/echo"), "bad_request", "invalid method \"GET\\x0d\\x0aX-Evil: 1\""},
      {req("q3", "GET", "/api/paas/v4/echo", "", {{"X-A", "1\r\nX-Injected: 2"}}), "bad_request",
       "invalid header field value for \"X-A\""},
      {req("q4", "GET", "/api/paas/v4/echo", "", {{"X-A", std::string("1\0", 2)}}), "bad_request",
       "invalid header field value for \"X-A\""},
      {req("q5", "GET", "/api/paas/v4/echo", "", {{"X A", "1"}}), "bad_request", "invalid header field name \"X A\""},
      {req("q6", "GET", "/api/paas/v4/echo\nHost: x"), "bad_request", "invalid control character in URL"},
      {req("q7", "GET", "/api/paas/v4/echo", "a=1\r\n"), "bad_request", "invalid control character in URL"},
  };
  // req() would encode any body correctly, so the broken text is set directly. Index 5 is case b1,
  // and a case inserted before it must move this index. Four characters form a full group, so the
  // error is at byte 4.
  cases[5].frame.BodyB64 = "AAA=!!";
  int before = providerStats()["requests"];
  for (auto& c : cases) {
    std::string id = c.frame.ID;
    auto frames = roundTrip(c.frame);
    ASSERT_EQ(frames.size(), 1u) << id;
    EXPECT_EQ(frames[0], (Json{{"t", "err"}, {"id", id}, {"code", c.code}, {"message", c.message}})) << id;
  }
  // The unchanged counter shows that none of the refused requests reached the provider.
  EXPECT_EQ(providerStats()["requests"].get<int>(), before);
}

TEST_F(Relay, UnreachableProviderIsUpstreamFailed) {
  // Nothing is expected to listen on port 1, so connecting fails before any head and the err frame
  // stands alone. The message depends on the transport and is only checked for being non-empty.
  auto link = makeLink("http://127.0.0.1:1");
  auto frames = roundTrip(req("u", "GET", "/api/paas/v4/echo"), link);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["code"], "upstream_failed");
  EXPECT_FALSE(frames[0]["message"].get<std::string>().empty());
}

TEST_F(Relay, CancelBeforeHeadIsAborted) {
  relay(link_, req("c1", "POST", "/api/paas/v4/sim/hang"));
  // Waiting for the simulator to hold the call makes sure the cancel meets a request that is
  // really under way.
  ASSERT_TRUE(eventually([&] { return providerStats()["hanging"] == 1; }));
  EXPECT_TRUE(link_->inTable("c1"));
  link_->cancel("c1");
  auto frames = waitFinal(link_, "c1");
  EXPECT_EQ(frames, std::vector<Json>{Json::parse(R"({"t":"err","id":"c1","code":"aborted","message":"aborted"})")});
  // The abandoned call is released: the provider sees its connection go.
  EXPECT_TRUE(eventually([&] { return providerStats()["hanging"] == 0; }));
  link_->cancel("c1");  // no longer in flight: nothing happens
  EXPECT_EQ(framesFor(link_, "c1").size(), 1u);
}

TEST_F(Relay, CancelDuringStreamingStopsTheFrames) {
  relay(link_, req("c2", "GET", "/api/paas/v4/sim/sse", "n=200&gap_ms=20"));
  ASSERT_TRUE(eventually([&] { return framesFor(link_, "c2").size() >= 2; }));
  std::size_t atCancel = framesFor(link_, "c2").size();
  link_->cancel("c2");
  ASSERT_TRUE(eventually([&] { return link_->activeTransfers() == 0 && link_->tableSize() == 0; }));
  // 200 ms are ten gaps of this stream, so a transfer still running would exceed the allowance
  // below. The extra frame covers one that was sent between the count and the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto frames = framesFor(link_, "c2");
  EXPECT_LE(frames.size(), atCancel + 1);
  for (auto& f : frames) EXPECT_FALSE(isFinal(f)) << f;
}

TEST_F(Relay, ConnectionEndCancelsEverything) {
  relay(link_, req("w", "POST", "/api/paas/v4/sim/hang"));
  relay(link_, req("s", "GET", "/api/paas/v4/sim/sse", "n=200&gap_ms=20"));
  // One request is still waiting for its head and the other is streaming when the connection ends,
  // so both ways out are covered.
  ASSERT_TRUE(eventually([&] { return framesFor(link_, "s").size() >= 2 && providerStats()["hanging"] == 1; }));
  link_->end();
  ASSERT_TRUE(eventually([&] { return link_->activeTransfers() == 0 && link_->tableSize() == 0; }));
  EXPECT_TRUE(eventually([&] { return providerStats()["hanging"] == 0; }));
  EXPECT_TRUE(framesFor(link_, "w").empty());  // its "aborted" could not be written any more
  for (auto& f : framesFor(link_, "s")) EXPECT_FALSE(isFinal(f));
}

TEST_F(Relay, RequestLimitAbandonsTheRequest) {
  // The limit is 300 ms instead of the fixture's 15 minutes, and t2 would stream for about 8 s, so
  // the limit must be what stops it.
  auto link = makeLink(sim_->providerUrl(), std::chrono::milliseconds(300));
  auto frames = roundTrip(req("t1", "POST", "/api/paas/v4/sim/hang"), link);
  EXPECT_EQ(frames, std::vector<Json>{Json::parse(R"({"t":"err","id":"t1","code":"aborted","message":"aborted"})")});

  // After the head the limit ends the stream silently.
  relay(link, req("t2", "GET", "/api/paas/v4/sim/sse", "n=400&gap_ms=20"));
  ASSERT_TRUE(eventually([&] { return !framesFor(link, "t2").empty(); }));
  ASSERT_TRUE(eventually([&] { return link->tableSize() == 0 && link->activeTransfers() == 0; }));
  auto streamed = framesFor(link, "t2");
  EXPECT_EQ(streamed.front()["t"], "head");
  for (auto& f : streamed) EXPECT_FALSE(isFinal(f));
}

TEST_F(Relay, EmptyIdIsRelayed) {
  auto frames = roundTrip(req("", "POST", "/api/paas/v4/echo", "", {}, "x"));
  ASSERT_EQ(frames.front()["t"], "head");
  EXPECT_TRUE(frames.front().contains("id"));
  EXPECT_EQ(frames.front()["id"], "");
  // An empty id is left out of the later frames but kept in the head.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].contains("id")) << frames[i];
  EXPECT_EQ(frames.back(), Json::parse(R"({"t":"end"})"));
  for (const auto& m : link_->sent()) {
    if (m.find("\"t\":\"end\"") != std::string::npos) {
      // The raw text is compared too, since parsing would hide a change in spacing or a missing
      // newline.
      EXPECT_EQ(m, "{\"t\":\"end\"}\n");
    }
  }
}

TEST_F(Relay, SameIdTwiceBothRelayedFirstFinisherRemovesTheEntry) {
  // About 800 ms of events leave room for the echo to start and finish while this stream is still
  // running.
  relay(link_, req("dup", "GET", "/api/paas/v4/sim/sse", "n=8&gap_ms=100"));
  ASSERT_TRUE(eventually([&] { return !framesFor(link_, "dup").empty(); }));
  relay(link_, req("dup", "POST", "/api/paas/v4/echo", "", {}, "second"));
  // The echo ends first and takes the entry with it; a cancel then finds nothing.
  ASSERT_TRUE(eventually([&] {
    auto f = framesFor(link_, "dup");
    return std::count_if(f.begin(), f.end(), [](const Json& j) { return j["t"] == "end"; }) == 1;
  }));
  // Both requests share one entry, so from here on the remaining stream can no longer be cancelled
  // by its id.
  EXPECT_FALSE(link_->inTable("dup"));
  link_->cancel("dup");
  // The second end proves that the cancel above did not touch the stream.
  ASSERT_TRUE(eventually([&] {
    auto f = framesFor(link_, "dup");
    return std::count_if(f.begin(), f.end(), [](const Json& j) { return j["t"] == "end"; }) == 2;
  }));
  auto f = framesFor(link_, "dup");
  EXPECT_EQ(std::count_if(f.begin(), f.end(), [](const Json& j) { return j["t"] == "head"; }), 2);
}

TEST_F(Relay, FailedWriteAbandonsTheRequest) {
  relay(link_, req("fw", "GET", "/api/paas/v4/sim/sse", "n=200&gap_ms=20"));
  ASSERT_TRUE(eventually([&] { return framesFor(link_, "fw").size() >= 2; }));
  // The connection is gone but nobody told the relay: its next write fails.
  link_->hold(true);
  // With the table emptied first, end() finds no request to cancel, so the failing write is the
  // one thing left to stop the transfer. The table is changed in a task run by the link, in turn
  // with the relay's own work.
  link_->runSync([&] { link_->table().clear(); });
  link_->end();
  ASSERT_TRUE(eventually([&] { return link_->activeTransfers() == 0; }));
  for (auto& f : framesFor(link_, "fw")) EXPECT_FALSE(isFinal(f));
}

}  // namespace
}  // namespace orvane::tunnel::testing
