#include "common/base64.h"

#include <openssl/evp.h>

namespace orvane::base64 {
namespace {

bool inAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Position of the first byte that makes `t` invalid strict base64, or npos.
std::size_t firstBadByte(std::string_view t) {
  std::size_t n = t.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (inAlphabet(c)) continue;
    if (c != '=') return i;
    // Padding: only in the last quantum, at position 2 or 3 of it.
    std::size_t q = i % 4;
    if (q < 2) return i;
    if (q == 2) {
      if (i + 1 >= n) return i;  // "xx=" without the second "="
      if (t[i + 1] != '=') return i + 1;
      if (i + 2 != n) return i + 2;
      return std::string_view::npos;
    }
    if (i + 1 != n) return i + 1;  // q == 3: must end here
    return std::string_view::npos;
  }
  if (n % 4 != 0) return n - n % 4 + (n % 4 == 1 ? 0 : n % 4);
  return std::string_view::npos;
}

}  // namespace

void append(std::string& out, const void* data, std::size_t n) {
  if (n == 0) return;
  std::size_t at = out.size();
  out.resize(at + 4 * ((n + 2) / 3));
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), static_cast<const unsigned char*>(data),
                            static_cast<int>(n));
  out.resize(at + static_cast<std::size_t>(len));
}

std::string encode(const void* data, std::size_t n) {
  std::string out;
  append(out, data, n);
  return out;
}

std::string encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }

std::optional<std::string> decode(std::string_view text, std::string* err) {
  std::size_t bad = firstBadByte(text);
  if (bad != std::string_view::npos) {
    if (err) *err = "illegal base64 data at input byte " + std::to_string(bad);
    return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) {
    if (err) *err = "illegal base64 data at input byte 0";
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as zero bytes; drop them.
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

}  // namespace orvane::base64
