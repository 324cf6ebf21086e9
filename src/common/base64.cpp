#include "common/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ORVANE_BASE64_AVX2 1
#endif

namespace orvane::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters, in memory order.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable makePairs() {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t.pairs[v][0] = kAlphabet[v >> 6];
    t.pairs[v][1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr PairTable kPairs = makePairs();

// A character's six bits already shifted into place for its position in the
// quantum; bytes outside the alphabet (padding included) set a bit above the
// 24 that a quantum fills, so one OR over a run tells whether it was clean.
constexpr std::uint32_t kBad = 0x01000000;
struct DecodeTables {
  std::uint32_t at[4][256];
};
constexpr DecodeTables makeDecode() {
  DecodeTables t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c) t.at[pos][c] = kBad;
  for (std::uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.at[0][c] = v << 18;
    t.at[1][c] = v << 12;
    t.at[2][c] = v << 6;
    t.at[3][c] = v;
  }
  return t;
}
constexpr DecodeTables kDecode = makeDecode();

inline std::uint32_t quantum(const unsigned char* p) {
  return kDecode.at[0][p[0]] | kDecode.at[1][p[1]] | kDecode.at[2][p[2]] | kDecode.at[3][p[3]];
}

inline void put3(char* o, std::uint32_t v) {
  o[0] = static_cast<char>(v >> 16);
  o[1] = static_cast<char>(v >> 8);
  o[2] = static_cast<char>(v);
}

inline void put4(char* o, std::uint32_t v) {
  std::memcpy(o, kPairs.pairs[v >> 12], 2);
  std::memcpy(o + 2, kPairs.pairs[v & 0xfff], 2);
}

inline std::uint32_t load3(const unsigned char* p) {
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

bool inAlphabet(unsigned char c) { return kDecode.at[3][c] != kBad; }

// Position of the first byte that makes `t` invalid strict base64, or npos.
// Only asked once the fast pass has found a fault.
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

#ifdef ORVANE_BASE64_AVX2
bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// 32 characters into 24 bytes per step (after Muła and Lemire's AVX2
// decoder): two nibble lookups flag every byte outside the alphabet, a third
// gives the offset that turns a character into its six bits, and two
// multiply-adds pack four of those into three bytes. Each store writes 32
// bytes, so the caller leaves at least 8 bytes of room past the 24; the
// padded last quantum is never read here. A step that finds a bad byte stops
// the loop: the plain decoder then meets the same byte. Returns the
// characters consumed.
__attribute__((target("avx2"))) std::size_t decodeAvx2(char* out, const unsigned char* p, std::size_t n) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                         0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  for (; n - done >= 32; done += 32, out += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
    __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    __m256i loNibbles = _mm256_and_si256(in, nibble);
    __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hiNibbles));
    __m256i six = _mm256_add_epi8(in, roll);
    __m256i pairs = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return done;
}
#endif

// Decodes `text` (a multiple of four long) into `out` (room for 3/4 of it);
// the number of bytes, or npos when any byte is out of place.
std::size_t decodeTo(char* out, std::string_view text, bool vector) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  if (n == 0) return 0;
  std::size_t full = n / 4 - 1;  // quanta before the last, which may be padded
  std::uint32_t seen = 0;
  char* o = out;
  std::size_t q = 0;
#ifdef ORVANE_BASE64_AVX2
  // Stops 12 characters (9 bytes of room) before the last quantum, so the
  // 8 bytes each store writes past its own stay inside `out`.
  if (vector && full * 4 >= 32 + 12 && haveAvx2()) {
    std::size_t used = decodeAvx2(o, p, full * 4 - 12);
    q = used / 4;
    p += used;
    o += used / 4 * 3;
  }
#else
  (void)vector;
#endif
  for (; q + 4 <= full; q += 4, p += 16, o += 12) {
    std::uint32_t a = quantum(p), b = quantum(p + 4), c = quantum(p + 8), d = quantum(p + 12);
    seen |= a | b | c | d;
    put3(o, a);
    put3(o + 3, b);
    put3(o + 6, c);
    put3(o + 9, d);
  }
  for (; q < full; ++q, p += 4, o += 3) {
    std::uint32_t a = quantum(p);
    seen |= a;
    put3(o, a);
  }
  if (seen & kBad) return std::string_view::npos;
  // The last quantum: "xxxx", "xxx=" or "xx==".
  std::uint32_t head = kDecode.at[0][p[0]] | kDecode.at[1][p[1]];
  if (p[3] != '=') {
    std::uint32_t v = head | kDecode.at[2][p[2]] | kDecode.at[3][p[3]];
    if (v & kBad) return std::string_view::npos;
    put3(o, v);
    return static_cast<std::size_t>(o - out) + 3;
  }
  if (p[2] != '=') {
    std::uint32_t v = head | kDecode.at[2][p[2]];
    if (v & kBad) return std::string_view::npos;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    return static_cast<std::size_t>(o - out) + 2;
  }
  if (head & kBad) return std::string_view::npos;
  o[0] = static_cast<char>(head >> 16);
  return static_cast<std::size_t>(o - out) + 1;
}

#ifdef ORVANE_BASE64_AVX2
// 24 bytes into 32 characters per step (after Muła and Lemire's AVX2
// encoder): each lane takes 12 bytes, spreads every 3 of them over 4 bytes,
// isolates the 6-bit groups with two multiplies, and maps them to the
// alphabet by adding an offset picked by range. Each load starts 4 bytes
// before the step's input so that both lanes find their 12 bytes at lane
// offset 4; the caller has already encoded those 4 bytes, and stops while
// 28 bytes from the step's input are still there, so no load leaves `p`'s
// range. Returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encodeAvx2(char* out, const unsigned char* p, std::size_t n) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                         14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  for (; n - done >= 28; done += 24, out += 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done - 4));
    in = _mm256_shuffle_epi8(in, spread);
    __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    __m256i six = _mm256_or_si256(hi, lo);  // one 6-bit value per byte
    __m256i range = _mm256_subs_epu8(six, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(six, _mm256_set1_epi8(25)));
    __m256i chars = _mm256_add_epi8(six, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

#endif

}  // namespace

namespace {

void encodeFrom(char* out, const unsigned char* p, std::size_t n, bool vector) {
  std::size_t i = 0;
#ifdef ORVANE_BASE64_AVX2
  if (vector && n >= 6 + 28 && haveAvx2()) {
    // Two quanta the plain way first: the vector loads reach 4 bytes back.
    put4(out, load3(p));
    put4(out + 4, load3(p + 3));
    std::size_t done = 6 + encodeAvx2(out + 8, p + 6, n - 6);
    out += done / 3 * 4;
    p += done;
    i = done;
  }
#else
  (void)vector;
#endif
  for (; i + 12 <= n; i += 12, p += 12, out += 16) {
    put4(out, load3(p));
    put4(out + 4, load3(p + 3));
    put4(out + 8, load3(p + 6));
    put4(out + 12, load3(p + 9));
  }
  for (; i + 3 <= n; i += 3, p += 3, out += 4) put4(out, load3(p));
  std::size_t rest = n - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{p[0]} << 16;
  if (rest == 2) v |= std::uint32_t{p[1]} << 8;
  put4(out, v);
  out[3] = '=';
  if (rest == 1) out[2] = '=';
}

}  // namespace

void encodeTo(char* out, const void* data, std::size_t n) {
  encodeFrom(out, static_cast<const unsigned char*>(data), n, true);
}

void detail::encodePlain(char* out, const void* data, std::size_t n) {
  encodeFrom(out, static_cast<const unsigned char*>(data), n, false);
}

void append(std::string& out, const void* data, std::size_t n) {
  if (n == 0) return;
  std::size_t at = out.size();
  out.resize(at + encodedSize(n));
  encodeTo(out.data() + at, data, n);
}

std::string encode(const void* data, std::size_t n) {
  std::string out;
  append(out, data, n);
  return out;
}

std::string encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }

namespace {

Result<std::string> decodeWith(std::string_view text, bool vector) {
  std::size_t len = std::string_view::npos;
  std::string out;
  if (text.size() % 4 == 0) {
    out.resize(text.size() / 4 * 3);
    len = decodeTo(out.data(), text, vector);
  }
  if (len == std::string_view::npos) {
    // The slow walk only for the message: the offset of the first bad byte.
    std::size_t bad = firstBadByte(text);
    return fail("illegal base64 data at input byte " + std::to_string(bad == std::string_view::npos ? 0 : bad));
  }
  out.resize(len);
  return out;
}

}  // namespace

Result<std::string> decode(std::string_view text) { return decodeWith(text, true); }

Result<std::string> detail::decodePlain(std::string_view text) { return decodeWith(text, false); }

}  // namespace orvane::base64
