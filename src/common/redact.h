// Texts that come from a peer (close reasons, HTTP reason phrases, error
// bodies) may quote a credential back; they reach the user and the log only
// through this.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

// `text` with every occurrence of each non-empty secret replaced by "***";
// longer secrets are replaced first, so one that contains another goes whole.
std::string redact(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace orvane
