// The codec against OpenSSL's as the oracle, and the exact offset of every
// fault it reports.
#include "common/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

std::string opensslEncode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// OpenSSL counts padding as zero bytes; they are dropped here.
std::optional<std::string> opensslDecode(const std::string& text) {
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string errorOf(const std::string& text) {
  auto out = base64::decode(text);
  return out ? "ok" : out.error();
}

// A decode's whole outcome, to compare two decoders by.
std::string outcome(const Result<std::string>& r) { return r ? "bytes " + *r : "error " + r.error(); }

std::string at(std::size_t n) { return "illegal base64 data at input byte " + std::to_string(n); }

TEST(Base64Oracle, RandomLengthsBothWays) {
  std::mt19937 rng(17);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (std::size_t n : {32767u, 32768u, 32769u, 65535u, 65536u, 70000u}) lengths.push_back(n);
  std::uniform_int_distribution<std::size_t> any(0, 70000);
  for (int i = 0; i < 200; ++i) lengths.push_back(any(rng));
  for (std::size_t n : lengths) {
    std::string bytes = randomBytes(rng, n);
    std::string enc = base64::encode(bytes);
    ASSERT_EQ(enc, opensslEncode(bytes)) << "length " << n;
    std::string plain(base64::encodedSize(n), '\0');
    base64::detail::encodePlain(plain.data(), bytes.data(), n);  // where the vector path is taken, too
    ASSERT_EQ(plain, enc) << "length " << n;
    ASSERT_EQ(enc.size(), base64::encodedSize(n));
    std::string appended = "prefix";
    base64::append(appended, bytes.data(), bytes.size());
    ASSERT_EQ(appended, "prefix" + enc);
    auto dec = base64::decode(enc);
    ASSERT_TRUE(dec) << "length " << n;
    ASSERT_EQ(*dec, bytes) << "length " << n;
    ASSERT_EQ(opensslDecode(enc), bytes);
  }
}

// The wide decoding steps (where the processor has them) and the plain
// path give the same bytes and the same fault, on texts long enough to
// take many wide steps, a stray byte placed in any of them.
TEST(Base64Oracle, WideAndPlainDecodersAgree) {
  std::mt19937 rng(32);
  for (std::size_t n : {33u, 34u, 35u, 47u, 48u, 49u, 96u, 1000u, 32768u}) {
    std::string good = base64::encode(randomBytes(rng, n));
    ASSERT_EQ(outcome(base64::detail::decodePlain(good)), outcome(base64::decode(good))) << n;
    ASSERT_EQ(*base64::decode(good), opensslDecode(good)) << n;
    for (int k = 0; k < 64; ++k) {
      std::string text = good;
      std::size_t i = rng() % text.size();
      text[i] = "*=\x80-_ \n\xff"[k % 8];
      ASSERT_EQ(outcome(base64::decode(text)), outcome(base64::detail::decodePlain(text))) << n << " " << i;
    }
  }
}

TEST(Base64Oracle, TextsOpenSslAccepts) {
  // Any text of the alphabet, a multiple of four long, decodes as OpenSSL
  // decodes it: also where the bits after the last byte are not zero.
  std::mt19937 rng(4648);
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t quanta : {1u, 2u, 5u, 17u, 1000u}) {
    for (int pad = 0; pad <= 2; ++pad) {
      std::string text(quanta * 4, 'A');
      for (auto& c : text) c = kAlpha[rng() % 64];
      for (int k = 0; k < pad; ++k) text[text.size() - 1 - k] = '=';
      auto ours = base64::decode(text);
      ASSERT_TRUE(ours) << text;
      EXPECT_EQ(*ours, opensslDecode(text)) << text;
    }
  }
}

TEST(Base64Errors, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "ok"},
      {"Zg==", "ok"},
      {"Zm8=", "ok"},
      {"Z", at(0)},
      {"Zm", at(2)},
      {"Zm8", at(3)},
      {"Zm9vY", at(4)},
      {"Zm9vYm", at(6)},
      {"=", at(0)},
      {"====", at(0)},
      {"Z===", at(1)},
      {"Zm=8", at(3)},
      {"Zm=", at(2)},
      {"Zm8=Z", at(4)},
      {"Zm==Zm==", at(4)},
      {"Zm9v=m8=", at(4)},
      {"Zm9v Zm8=", at(4)},
      {"Zm9v\n", at(4)},
      {" Zm9v", at(0)},
      {"Zm9v-_==", at(4)},
      {std::string("Zm\0v", 4), at(2)},
      {"Zm\x80v", at(2)},
      {"Zm9vYmFyYmF6!", at(12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.in), c.want) << c.in;
    if (c.want != "ok" && c.in.size() % 4 == 0 && c.in.find('=') == std::string::npos) {
      EXPECT_FALSE(opensslDecode(c.in)) << c.in;  // the oracle refuses it too
    }
  }
}

// A stray byte at every position of texts long enough to cross the decoder's
// wide steps, each reported at exactly its offset.
TEST(Base64Errors, EveryPosition) {
  std::mt19937 rng(9);
  for (std::size_t n : {1u, 2u, 3u, 30u, 31u, 32u, 100u}) {
    std::string good = base64::encode(randomBytes(rng, n));
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (char bad : {'*', ' ', '\n', '-', '_', '\0', '\xff', '.'}) {
        std::string text = good;
        text[i] = bad;
        ASSERT_EQ(errorOf(text), at(i)) << n << " " << i << " " << int(bad);
      }
      if (good[i] != '=') {
        // Padding too early: at the first "=" that cannot stand there, or
        // at the byte after a padding that must end the text.
        std::string text = good;
        text[i] = '=';
        std::size_t q = i % 4;
        std::string want;
        if (q < 2) {
          want = at(i);
        } else if (q == 3) {
          want = i == good.size() - 1 ? "ok" : at(i + 1);
        } else {
          want = text[i + 1] != '=' ? at(i + 1) : (i + 2 == text.size() ? "ok" : at(i + 2));
        }
        ASSERT_EQ(errorOf(text), want) << n << " " << i;
      }
    }
    // Every cut that leaves a partial quantum.
    for (std::size_t len = 1; len < good.size(); ++len) {
      if (len % 4 == 0) continue;
      std::string cut = good.substr(0, len);
      std::size_t want = len % 4 == 1 ? len - 1 : len;
      if (cut.find('=') != std::string::npos) continue;  // covered above
      ASSERT_EQ(errorOf(cut), at(want)) << n << " " << len;
    }
  }
}

}  // namespace
}  // namespace orvane
