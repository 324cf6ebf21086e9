// Frame decoder on arbitrary platform messages: never crashes, and whatever
// it accepts survives an encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/tunnel/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::tunnel;
  auto f = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f) {
    if (f.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::string once = encode(*f);
  auto g = decode(once);
  if (!g) std::abort();
  if (encode(*g) != once) std::abort();
  HeadFrame h{f->ID, static_cast<int>(f->Heartbeat), f->Headers};
  auto head = decode(encode(h));
  if (!head || head->T != "head" || head->ID != f->ID || head->Headers != f->Headers) std::abort();
  return 0;
}
