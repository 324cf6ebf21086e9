// Standard base64 (RFC 4648, "=" padding). Every body chunk of the relay
// passes through here: the encoder takes 24 bytes per step with AVX2 where
// the processor has it (checked at run time) and otherwise turns 12 bits into
// two characters per table lookup; the decoder takes 32 characters per step
// with AVX2 and otherwise turns four characters into three bytes per step
// with one table per position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane::base64 {

// Characters the encoding of `n` bytes takes.
constexpr std::size_t encodedSize(std::size_t n) { return 4 * ((n + 2) / 3); }

std::string encode(std::string_view bytes);
std::string encode(const void* data, std::size_t n);
// Appends the encoding of `n` bytes to `out`, without a string of its own.
void append(std::string& out, const void* data, std::size_t n);
// Writes the encoding of `n` bytes to `out` (room for encodedSize(n)).
void encodeTo(char* out, const void* data, std::size_t n);

namespace detail {
// encodeTo and decode without the vector path the processor may offer (tests).
void encodePlain(char* out, const void* data, std::size_t n);
Result<std::string> decodePlain(std::string_view text);
}  // namespace detail

// Decodes strict padded base64. Fails with "illegal base64 data at input
// byte N" (N: offset of the first bad byte).
Result<std::string> decode(std::string_view text);

}  // namespace orvane::base64
