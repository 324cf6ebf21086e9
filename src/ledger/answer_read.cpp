#include "ledger/answer_read.h"

#include <nlohmann/json.hpp>

namespace orvane::ledger {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kModelMax = 128;

std::optional<std::int64_t> count(const Json& obj, const char* a, const char* b) {
  for (const char* name : {a, b}) {
    auto it = obj.find(name);
    if (it == obj.end()) continue;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  }
  return std::nullopt;
}

void takeUsage(const Json& usage, AnswerFacts& out) {
  if (!usage.is_object()) return;  // "usage": null while a stream runs
  if (auto p = count(usage, "prompt_tokens", "input_tokens")) out.promptTokens = p;
  if (auto c = count(usage, "completion_tokens", "output_tokens")) out.completionTokens = c;
}

void takeModel(const Json& obj, AnswerFacts& out) {
  if (!out.model.empty()) return;
  auto it = obj.find("model");
  if (it != obj.end() && it->is_string() && it->get_ref<const std::string&>().size() <= kModelMax)
    out.model = it->get<std::string>();
}

// One JSON object of the answer: the top level, or an event's data. The
// Anthropic stream's opening event nests its figures under "message".
void takeObject(const Json& obj, AnswerFacts& out) {
  if (!obj.is_object()) return;
  takeModel(obj, out);
  if (auto it = obj.find("usage"); it != obj.end()) takeUsage(*it, out);
  if (auto it = obj.find("message"); it != obj.end() && it->is_object()) {
    takeModel(*it, out);
    if (auto u = it->find("usage"); u != it->end()) takeUsage(*u, out);
  }
}

// Server-sent events: each complete "data:" line is one JSON object. A line
// cut by the window's edge is skipped.
void readEvents(std::string_view text, bool cutStart, bool cutEnd, AnswerFacts& out) {
  std::size_t pos = 0;
  if (cutStart) {
    pos = text.find('\n');
    if (pos == std::string_view::npos) return;
    ++pos;
  }
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos && cutEnd) return;
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "data:") continue;
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() != '{') continue;
    takeObject(Json::parse(line, nullptr, false), out);
  }
}

// The end of the balanced object that starts at `from` ('{'), skipping
// strings; npos when the text ends first.
std::size_t objectEnd(std::string_view text, std::size_t from) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// A piece of one JSON body too large for the window: the last complete
// "usage": {...} member in it. An escaped quote before the key means the
// text is inside a string (the model talking about JSON), not a member.
void readJsonPiece(std::string_view text, AnswerFacts& out) {
  static constexpr std::string_view kKey = "\"usage\"";
  std::size_t at = text.size();
  while (at > 0 && (at = text.rfind(kKey, at - 1)) != std::string_view::npos) {
    if (at > 0 && text[at - 1] == '\\') continue;
    std::size_t i = at + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '{') continue;
    std::size_t end = objectEnd(text, i);
    if (end == std::string_view::npos) continue;
    Json usage = Json::parse(text.substr(i, end - i), nullptr, false);
    if (usage.is_discarded()) continue;
    takeUsage(usage, out);
    return;
  }
}

bool looksLikeEvents(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size() && (head[i] == '\n' || head[i] == '\r')) ++i;
  head.remove_prefix(i);
  return head.substr(0, 5) == "data:" || head.substr(0, 6) == "event:" || head.substr(0, 1) == ":";
}

// Top-level "model" of a JSON body without building the document.
class ModelSax : public nlohmann::json_sax<Json> {
 public:
  std::string model;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& val) override {
    if (depth_ == 1 && keyIsModel_ && val.size() <= kModelMax) model = val;
    keyIsModel_ = false;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    keyIsModel_ = false;
    return true;
  }
  bool key(string_t& val) override {
    keyIsModel_ = depth_ == 1 && val == "model";
    return true;
  }
  bool end_object() override {
    --depth_;
    keyIsModel_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    keyIsModel_ = false;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  bool keyIsModel_ = false;
};

}  // namespace

AnswerFacts readAnswer(std::string_view head, std::string_view tail, bool gap, bool events) {
  AnswerFacts out;
  events = events || looksLikeEvents(head);
  if (!gap) {
    std::string whole;
    whole.reserve(head.size() + tail.size());
    whole.append(head).append(tail);
    if (events) {
      readEvents(whole, false, false, out);
    } else {
      takeObject(Json::parse(whole, nullptr, false), out);
    }
    return out;
  }
  if (events) {
    readEvents(head, false, true, out);
    readEvents(tail, true, false, out);
    return out;
  }
  // One JSON body larger than the window: its top-level "model" is in the
  // head when the provider put it first; the usage is looked for in both
  // pieces, the tail's (the later) winning.
  ModelSax sax;
  Json::sax_parse(head, &sax, nlohmann::detail::input_format_t::json, false);
  out.model = sax.model;
  readJsonPiece(head, out);
  readJsonPiece(tail, out);
  return out;
}

bool quotaRefusal(int status, std::string_view head) {
  if (status == 429) return true;
  if (status < 400 || status > 499) return false;
  for (std::string_view mark : {"\"insufficient_quota\"", "\"code\":\"1113\"", "\"code\":1113"}) {
    if (head.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::string requestModel(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
  if (i >= body.size() || body[i] != '{') return "";
  ModelSax sax;
  if (!Json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, true)) return "";
  return sax.model;
}

}  // namespace orvane::ledger
