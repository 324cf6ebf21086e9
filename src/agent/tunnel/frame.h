// The tunnel's two message records and their exact encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Decodes one received message. Unknown keys are ignored; a wrong-typed
// value or a non-object is an error (nullopt, `err` set to the decoder's text).
std::optional<Frame> decode(std::string_view message, std::string* err);

}  // namespace orvane::tunnel
