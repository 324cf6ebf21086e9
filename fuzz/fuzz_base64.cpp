// The base64 codec: any bytes survive encode/decode, encoding matches
// OpenSSL's, and the decoder accepts exactly what OpenSSL decodes to the same
// bytes, refusing the rest at an offset inside the text.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base64.h"

namespace {

bool inAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Well-formed: alphabet only, a multiple of four, "=" only as the last one
// or two characters.
bool wellFormed(const std::string& t) {
  if (t.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < t.size() && t[t.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < t.size(); ++i)
    if (!inAlphabet(static_cast<unsigned char>(t[i]))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  std::string enc = orvane::base64::encode(bytes);
  std::string ref(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()), data, static_cast<int>(size));
  ref.resize(static_cast<std::size_t>(n));
  if (enc != ref) std::abort();
  auto back = orvane::base64::decode(enc);
  if (!back || *back != bytes) std::abort();

  // The same bytes read as a text to decode.
  auto ours = orvane::base64::decode(bytes);
  if (ours.ok() != wellFormed(bytes)) std::abort();
  if (ours) {
    if (bytes.empty()) return 0;
    std::string theirs(bytes.size() / 4 * 3 + 3, '\0');
    int m = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), data, static_cast<int>(size));
    if (m < 0) std::abort();
    std::size_t pad = bytes.back() == '=' ? (bytes[size - 2] == '=' ? 2 : 1) : 0;
    theirs.resize(static_cast<std::size_t>(m) - pad);
    if (*ours != theirs) std::abort();
  } else {
    const std::string prefix = "illegal base64 data at input byte ";
    const std::string& err = ours.error();
    if (err.rfind(prefix, 0) != 0) std::abort();
    std::size_t at = std::strtoull(err.c_str() + prefix.size(), nullptr, 10);
    if (at > size) std::abort();
  }
  return 0;
}
