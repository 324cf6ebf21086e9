// The tunnel's two message records and their exact encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace orvane::tunnel {

struct Frame {
  std::string T;
  std::string ID;
  std::string Method;
  std::string Path;
  std::string Query;
  std::vector<std::pair<std::string, std::string>> Headers;  // in received order
  std::string BodyB64;
  std::string DataB64;
  std::string UsageHint;  // raw JSON text, empty when absent
  std::string Code;
  std::string Message;
  std::int64_t Heartbeat = 0;
  std::vector<std::string> Models;
  std::string Version;
  std::string Hostname;
};

struct HeadFrame {
  std::string ID;
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // lower-case names, first value
};

// One JSON object followed by a line feed.
std::string encode(const Frame& f);
std::string encode(const HeadFrame& h);

// The "chunk" frame for `n` body bytes, written into `out` (cleared first;
// its capacity is kept, so a reused buffer costs no allocation). The bytes
// are those encode() gives for the same frame.
void encodeChunk(std::string& out, std::string_view id, const char* data, std::size_t n);

// Messages nest at most this deep; deeper ones are refused before any
// recursion could exhaust the stack.
inline constexpr int kMaxDepth = 512;

// A request body decoded straight from its message, so that a large body is
// never held as base64 text next to the message it came in.
struct Body {
  bool present = false;  // "body_b64" was given and not empty
  // The decoded body, or the base64 decoder's failure.
  Result<std::string> bytes = std::string();

  // The body that "body_b64" text `b64` carries.
  static Body of(std::string_view b64);
};

// Decodes one received message. Unknown keys are ignored; a wrong-typed
// value, a non-object, broken JSON or nesting past kMaxDepth fails with the
// decoder's text.
Result<Frame> decode(std::string_view message);

// A received message whose "body_b64" was decoded straight into `body`
// (BodyB64 stays empty).
struct Received {
  Frame frame;
  Body body;
};
// decode(), with the request body decoded on the way.
Result<Received> decodeReceived(std::string_view message);

}  // namespace orvane::tunnel
