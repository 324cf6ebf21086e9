/*
 * Picks one text member out of a JSON reply.
 */
#include "app/reply_member.h"

#include "app/json_read.h"

namespace orvane::app {

Result<std::string> textMember(std::string_view body, std::string_view name) {
  auto v = jsonread::parse(body, true);
  if (!v) return v.context("reply: ");
  std::string out;
  if (v->is_null()) return out;
  if (!v->is_object()) return fail("reply: not an object");
  // Runs on after a match so that a later one wins, but null never replaces text:
  // {"url":"a","URL":null} gives "a".
  for (const auto& [k, val] : v->items()) {
    if (!jsonread::keyMatches(k, name)) continue;
    if (val.is_string()) {
      out = val.get<std::string>();
    } else if (!val.is_null()) {
      return fail(jsonread::typeError(val, name, "string"));
    }
  }
  return out;
}

}  // namespace orvane::app
