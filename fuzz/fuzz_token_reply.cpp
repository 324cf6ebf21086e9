// The account interface's short replies: the token and console-link member
// and the platform's error body. Any body gives a value or a refusal, never a
// crash; a member that decodes reads back the same from a clean reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/account_client.h"
#include "app/reply_member.h"
#include "common/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::app;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"agent_token", "url"}) {
    auto v = textMember(body, name);
    if (!v) {
      if (v.error().empty()) std::abort();  // a refusal always says why
      continue;
    }
    auto again = textMember("{\"" + std::string(name) + "\":" + orvane::json::quote(*v) + "}", name);
    if (!again) std::abort();
    // The writer replaces invalid UTF-8, and so does the reader: one pass settles it.
    auto third = textMember("{\"" + std::string(name) + "\":" + orvane::json::quote(*again) + "}", name);
    if (!third || *third != *again) std::abort();
  }
  std::string err = httpError(401, body);
  if (err.empty()) std::abort();
  return 0;
}
