// What the relay's hot paths allocate, counted by replacing operator new in
// this program: a request body is decoded with one copy besides its
// message, and a steady stream of chunk frames allocates nothing.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "agent/tunnel/frame.h"
#include "agent/tunnel/write_queue.h"
#include "common/base64.h"

namespace {
std::atomic<std::size_t> gLive{0}, gPeak{0}, gCount{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  std::size_t live = gLive += malloc_usable_size(p);
  std::size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  ++gCount;
  return p;
}
void release(void* p) {
  if (!p) return;
  gLive -= malloc_usable_size(p);
  std::free(p);
}

// Peak bytes above the level at construction, and allocations since.
struct Meter {
  Meter() : base(gLive.load()), count(gCount.load()) { gPeak = base; }
  std::size_t peakAbove() const { return gPeak.load() - base; }
  std::size_t allocations() const { return gCount.load() - count; }
  std::size_t base, count;
};
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace orvane::tunnel {
namespace {

TEST(Allocation, RequestBodyDecodedWithOneCopyBesidesTheMessage) {
  const std::size_t size = 24 << 20;
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131);
  std::string message = R"({"t":"req","id":"big","method":"POST","path":"/api/paas/v4/chat/completions",)"
                        R"("headers":{"Content-Type":"application/json"},"body_b64":")" +
                        base64::encode(body) + "\"}";
  Meter meter;
  auto got = decodeReceived(message);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->body.bytes);
  EXPECT_TRUE(*got->body.bytes == body);
  // The decoded body itself, and small change for the other fields.
  EXPECT_LE(meter.peakAbove(), size + (64 << 10)) << "peak " << meter.peakAbove() << " for a body of " << size;
}

TEST(Allocation, ChunkFramesInSteadyStateAllocateNothing) {
  std::string frame;
  std::string data(32768, 'x');
  encodeChunk(frame, "req-1", data.data(), data.size());  // the buffer grows once
  Meter meter;
  for (int i = 0; i < 100; ++i) encodeChunk(frame, "req-1", data.data(), data.size() - static_cast<std::size_t>(i));
  EXPECT_EQ(meter.allocations(), 0u);
}

class CountingWire final : public WriteQueue::Wire {
 public:
  void writeText(std::string_view text) override { bytes += text.size(); }
  void writePing() override {}
  std::size_t bytes = 0;
};

class Chunks final : public Link::Writer {
 public:
  void written(const boost::system::error_code& ec) override { ok += !ec; }
  std::size_t ok = 0;
};

TEST(Allocation, WriteQueueInSteadyStateAllocatesNothing) {
  boost::asio::io_context io;
  CountingWire wire;
  WriteQueue queue(wire, io);
  auto writer = std::make_shared<Chunks>();
  std::string frame(43000, 'a');
  auto round = [&] {
    for (int i = 0; i < 8; ++i) queue.push(WriteQueue::Item::ofView(frame, writer));
    for (int i = 0; i < 8; ++i) queue.written({});
  };
  round();  // the ring grows once
  Meter meter;
  for (int i = 0; i < 50; ++i) round();
  EXPECT_EQ(meter.allocations(), 0u);
  EXPECT_EQ(writer->ok, 51u * 8);
  EXPECT_EQ(wire.bytes, 51u * 8 * frame.size());
}

}  // namespace
}  // namespace orvane::tunnel
