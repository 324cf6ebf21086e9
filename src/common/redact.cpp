/*
 * Masks the given secrets in a text, one full pass per secret.
 */
#include "common/redact.h"

#include <algorithm>
#include <vector>

namespace orvane {

std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
  std::vector<std::string_view> order;
  for (auto s : secrets)
    if (!s.empty()) order.push_back(s);
  std::sort(order.begin(), order.end(), [](auto a, auto b) { return a.size() > b.size(); });
  constexpr std::string_view kMask = "***";
  for (auto secret : order) {
    // The search resumes after the mask; otherwise a secret such as "*" would match the mask
    // itself and never finish.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

}  // namespace orvane
