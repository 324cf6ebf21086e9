// Standard base64 (RFC 4648, "=" padding) on OpenSSL's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::base64 {

std::string encode(std::string_view bytes);
std::string encode(const void* data, std::size_t n);
// Appends the encoding of `n` bytes to `out`, without a string of its own.
void append(std::string& out, const void* data, std::size_t n);

// Decodes strict padded base64. On failure returns nullopt and sets `err` to
// "illegal base64 data at input byte N" (N: offset of the first bad byte).
std::optional<std::string> decode(std::string_view text, std::string* err = nullptr);

}  // namespace orvane::base64
