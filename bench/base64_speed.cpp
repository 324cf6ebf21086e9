// Base64 throughput beside its anchors from the same run: memcpy of the
// same bytes (the memory's speed) and OpenSSL's codec (what every frame
// used before). One 32768-byte chunk, as the relay encodes it, and a 64 MiB
// text, as a large request body is decoded.
//
//   orvane_base64_speed [ROUNDS]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each timed lambda stores one byte of its result here; a volatile write must be carried out, so
// the optimizer cannot discard the result as unused.
volatile unsigned char g_sink;

// Best of `rounds` runs of `fn`, in MB/s of `bytes` input.
template <class Fn>
double best(int rounds, std::size_t bytes, std::size_t repeat, Fn fn) {
  double top = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < repeat; ++i) fn();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The highest rate wins, so rounds slowed by other activity drop out. For 32768 bytes repeated
    // 2048 times, a round of 0.01 s gives 67108864 / 0.01 / 1e6, about 6711 MB/s.
    top = std::max(top, bytes * repeat / s / 1e6);
  }
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0; with zero or negative rounds nothing is timed and every
  // rate prints as 0.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<unsigned char> data(64 << 20);
  // Repeatable, varied bytes: the product is shifted before the cast keeps its low 8 bits, so i =
  // 1 gives 324027, stored as 187.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  std::string text = orvane::base64::encode(data.data(), data.size());
  // Shared by the copies and both encoders. The slack past the longest text leaves room for the
  // NUL that EVP_EncodeBlock appends.
  std::vector<char> out(text.size() + 64);

  struct Size {
    const char* name;
    // 2048 repeats of 32 KiB make 64 MiB, so both rows process the same volume per round.
    std::size_t bytes, repeat;
  } sizes[] = {{"32 KiB chunk", 32768, 2048}, {"64 MiB body", data.size(), 1}};
  std::printf("%-14s %-8s %12s %12s %12s\n", "input", "way", "memcpy MB/s", "ours MB/s", "OpenSSL MB/s");
  for (const auto& sz : sizes) {
    // Padded base64 length: 32768 bytes give 4 * 10923 = 43692 characters.
    std::size_t enc = 4 * ((sz.bytes + 2) / 3);
    double copyIn = best(rounds, sz.bytes, sz.repeat, [&] {
      std::memcpy(out.data(), data.data(), sz.bytes);
      g_sink = static_cast<unsigned char>(out[sz.bytes / 2]);
    });
    double ours = best(rounds, sz.bytes, sz.repeat, [&] {
      orvane::base64::encodeTo(out.data(), data.data(), sz.bytes);
      g_sink = static_cast<unsigned char>(out[enc / 2]);
    });
    double theirs = best(rounds, sz.bytes, sz.repeat, [&] {
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(sz.bytes));
      g_sink = static_cast<unsigned char>(out[enc / 2]);
    });
    std::printf("%-14s %-8s %12.0f %12.0f %12.0f\n", sz.name, "encode", copyIn, ours, theirs);

    std::string piece = orvane::base64::encode(data.data(), sz.bytes);
    // Decode rates count text characters, not decoded bytes, for all three ways.
    double copyText = best(rounds, piece.size(), sz.repeat, [&] {
      std::memcpy(out.data(), piece.data(), piece.size());
      g_sink = static_cast<unsigned char>(out[piece.size() / 2]);
    });
    double oursDec = best(rounds, piece.size(), sz.repeat, [&] {
      auto bytes = orvane::base64::decode(piece);
      g_sink = static_cast<unsigned char>((*bytes)[bytes->size() / 2]);
    });
    double theirsDec = best(rounds, piece.size(), sz.repeat, [&] {
      // Allocating and zero-filling this buffer is part of the timed work. EVP_DecodeBlock also
      // writes bytes for padding, so 43692 characters need 32769 bytes, one more than the data.
      std::string bytes(piece.size() / 4 * 3, '\0');
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(piece.data()),
                      static_cast<int>(piece.size()));
      g_sink = static_cast<unsigned char>(bytes[bytes.size() / 2]);
    });
    std::printf("%-14s %-8s %12.0f %12.0f %12.0f   (MB/s of base64 text)\n", sz.name, "decode", copyText, oursDec,
                theirsDec);
  }
  return 0;
}
