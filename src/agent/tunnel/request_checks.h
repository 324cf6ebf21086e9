// What may reach the provider's wire: the one check of a request head,
// shared by the provider client and the relay so that their refusals read
// alike, and the quoting their texts use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace orvane::tunnel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fails when the method or a header name is not an HTTP token, or a header
// value holds a control character: "invalid method ...", "invalid header
// field name ...", "invalid header field value for ...".
Result<void> checkRequestHead(std::string_view method, const HeaderList& headers);

bool isHttpToken(std::string_view s);
// A header value that can stand on the wire: no control character but tab.
bool isSafeHeaderValue(std::string_view v);
// `s` in double quotes with non-printable bytes as \xNN, cut after 64 bytes.
std::string quoteForMessage(std::string_view s);

}  // namespace orvane::tunnel
