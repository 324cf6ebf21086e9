#include "app/reply_member.h"

#include "app/json_read.h"

namespace orvane::app {

std::optional<std::string> textMember(std::string_view body, std::string_view name) {
  jsonread::Value v;
  std::string perr;
  if (!jsonread::parse(body, true, v, perr)) return std::nullopt;
  std::string out;
  if (v.is_null()) return out;
  if (!v.is_object()) return std::nullopt;
  for (const auto& [k, val] : v.items()) {
    if (!jsonread::keyMatches(k, name)) continue;
    if (val.is_string()) {
      out = val.get<std::string>();
    } else if (!val.is_null()) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace orvane::app
