// Any file content decodes without crashing, and whatever decodes survives a
// save-and-load round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  orvane::app::Config cfg = orvane::app::decodeConfigAsRead(content);
  (void)orvane::app::decodeConfig(content);
  std::string encoded = orvane::app::encodeConfig(cfg);
  auto back = orvane::app::decodeConfig(encoded);
  if (!back || back->Server != cfg.Server || back->AgentToken != cfg.AgentToken ||
      back->OfficialKey != cfg.OfficialKey || back->Username != cfg.Username) {
    std::abort();
  }
  return 0;
}
