// The platform's statistics reply: any body decodes or is refused with a
// message, never a crash; whatever decodes survives encode and decode
// unchanged (the page and the terminal get exactly what was read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/agent_stats.h"
#include "page/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane::app::decodeAgentStats;
  using orvane::page::statsJson;
  auto stats = decodeAgentStats(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!stats) {
    if (stats.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::string once = statsJson(*stats);
  auto back = decodeAgentStats(once);
  if (!back) std::abort();
  if (statsJson(*back) != once) std::abort();
  return 0;
}
