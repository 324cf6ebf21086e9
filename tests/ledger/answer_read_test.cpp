// The provider's own usage report read out of an answer's first and last
// KiB: real-shaped answers of both API families, whole and streamed, through
// the tap's shipped windows.
#include "ledger/answer_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger/tap.h"

namespace orvane::ledger {
namespace {

using Opt = std::optional<std::int64_t>;

// The family that reports prompt_tokens and completion_tokens. The tests check those two and the
// model; total_tokens is there only for a true shape.
const std::string kOpenAiJson =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1760000000,"model":"glm-4.6",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"你好"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})";

// The other family names its figures input_tokens and output_tokens. They are expected in the same
// two result fields, so 21 becomes the prompt count and 5 the completion count.
const std::string kAnthropicJson =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"glm-4.5-air","content":[{"type":"text","text":"hi"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":21,"output_tokens":5}})";

// The filler lands inside the first event's text and so pushes the usage report away from the
// start. The first event's "usage":null must not count as a report, and the closing [DONE] isn't
// JSON and has to be passed over.
std::string openAiStream(const std::string& filler = "") {
  return "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"delta\":{\"content\":\"a" + filler +
         "\"}}],\"usage\":null}\n\n"
         "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
         "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":9,\"total_tokens\":16}}\n\n"
         "data: [DONE]\n\n";
}

// Here the report is spread over two events: the input count 30 stands only in message_start,
// while the output count goes from 1 there to 42 in message_delta. The right answer, 30 and 42,
// needs both ends of the stream, with the filler lying between them.
std::string anthropicStream(const std::string& filler = "") {
  return "event: message_start\n"
         "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"model\":\"glm-4.6\",\"usage\":"
         "{\"input_tokens\":30,\"output_tokens\":1}}}\n\n"
         "event: content_block_delta\n"
         "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x" +
         filler +
         "\"}}\n\n"
         "event: message_delta\n"
         "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":"
         "42}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

// Full-length events as the providers send them (ids, fingerprints, cache
// and detail fields), `n` deltas long: the windows must hold the real
// reports, not just the short ones above.
std::string realOpenAiStream(int n) {
  // The start shared by every chunk. It stops inside the open choices array, so each piece added
  // below must close that array itself. The "\n\n" after each event is an ordinary literal because
  // a raw one would keep the backslashes as text.
  const std::string open = R"(data: {"id":"chatcmpl-Bx7Yq2LmN4pQrS8tUvWxYz012","object":"chat.completion.chunk",)"
                           R"("created":1760000000,"model":"glm-4.6","service_tier":"default",)"
                           R"("system_fingerprint":"fp_0a1b2c3d4e","choices":[)";
  std::string s = open + R"({"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}],"usage":null})" "\n\n";
  for (int i = 0; i < n; ++i)
    s += open + R"({"index":0,"delta":{"content":" token)" + std::to_string(i) +
         R"("},"logprobs":null,"finish_reason":null}],"usage":null})" "\n\n";
  s += open + R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})" "\n\n";
  // Closes choices while it is still empty and brings the only real figures. The nested details
  // hold look-alikes, such as cached_tokens 1024, that must not be taken for the prompt count of
  // 1117.
  s += open + R"(],"usage":{"prompt_tokens":1117,"completion_tokens":46,"total_tokens":1163,)"
              R"("prompt_tokens_details":{"cached_tokens":1024,"audio_tokens":0},)"
              R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,)"
              R"("accepted_prediction_tokens":0,"rejected_prediction_tokens":0}}})" "\n\n";
  return s + "data: [DONE]\n\n";
}

std::string realAnthropicStream(int n) {
  // The first event already holds a full usage object with an output count of 2, next to names
  // that merely contain input_tokens, such as cache_read_input_tokens with 0. None of these may
  // displace the expected 472.
  std::string s =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message",)"
      R"("role":"assistant","content":[],"model":"glm-4.6","stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"output_tokens":2,)"
      R"("service_tier":"standard"}}})" "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n\n";
  for (int i = 0; i < n; ++i)
    s += "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" token)" +
         std::to_string(i) + R"("}})" "\n\n";
  // The closing report repeats the input count and raises the output count from 2 to 503, so the
  // later figure must win.
  s += "event: content_block_stop\n" R"(data: {"type":"content_block_stop","index":0})" "\n\n"
       "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
       R"("usage":{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
       R"("output_tokens":503,"server_tool_use":{"web_search_requests":0}}})" "\n\n"
       "event: message_stop\n" R"(data: {"type":"message_stop"})" "\n\n";
  return s;
}

// An answer passed through the relay's tap in pieces of `piece` bytes, as
// the ledger would keep it: with the shipped windows unless `window` is given.
Finished through(const std::string& answer, std::size_t piece, bool events, std::size_t window = 0) {
  // The sink writes into this through a reference, so it is declared before the observer and the
  // tap and outlives both. It is returned right after ended(), which means the sink must have run
  // by then.
  Finished got;
  TapOptions o;
  if (window) o.headWindow = o.tailWindow = window;
  std::function<void(std::unique_ptr<Finished>)> sink = [&](std::unique_ptr<Finished> f) { got = std::move(*f); };
  LedgerObserver obs(sink, o);
  // The path is the same for both families. readAnswer is given only the kept bytes and two flags,
  // so it has to recognise the family from the answer's own fields.
  auto tap = obs.begin("POST", "/api/paas/v4/chat/completions", "");
  // The flag sets nothing but the Content-Type; whether the answer counts as streamed is for the
  // tap to work out and record. The charset parameter makes sure the type is recognised with
  // something after it.
  tap->head(200, {{"Content-Type", events ? "text/event-stream; charset=utf-8" : "application/json"}});
  // The last piece may be shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1. An empty answer
  // makes no data call at all. The piece size must not be 0, or the loop would never end.
  for (std::size_t at = 0; at < answer.size(); at += piece)
    tap->data(answer.data() + at, std::min(piece, answer.size() - at));
  tap->ended("end");
  return got;
}

// Runs each answer through the tap and then reads the figures back from what was kept, so the
// reader and the window sizes are tested together. The piece size varies because the result must
// not depend on how the network cuts the answer.
TEST(AnswerRead, UsageOfRealShapedAnswers) {
  const std::string big(20000, 'z');
  // In the raw literal the backslashes stay, so inside the JSON this is quoted text within a
  // message. A plain search for "usage" that ignored the escapes would report 999 tokens.
  const std::string bigEscaped = std::string(9000, 'q') + R"(\"usage\":{\"prompt_tokens\":999})";
  struct Case {
    const char* name;
    std::string answer;
    bool events;
    std::size_t piece;
    // nullopt means no figure was reported, which is not the same as a reported 0.
    Opt prompt, completion;
    std::string model;
  };
  // Each figure is judged on its own: with 1.5 and 2 the first is dropped and the second kept.
  // Strings and negative numbers count as absent. In a stream a broken event is skipped and a
  // later whole one still counts, while a cut-off event gives nothing, not even its model. A
  // report lying wholly between the two windows is lost, and the result then says so rather than
  // guessing.
  const Case cases[] = {
      {"openai json", kOpenAiJson, false, 1 << 20, 12, 34, "glm-4.6"},
      {"anthropic json", kAnthropicJson, false, 1 << 20, 21, 5, "glm-4.5-air"},
      {"openai stream, usage at the end", openAiStream(), true, 1 << 20, 7, 9, "glm-4.6"},
      {"anthropic stream, start and delta", anthropicStream(), true, 1 << 20, 30, 42, "glm-4.6"},
      {"usage split across two chunks", openAiStream(), true, 150, 7, 9, "glm-4.6"},
      {"one byte at a time", anthropicStream(), true, 1, 30, 42, "glm-4.6"},
      {"usage at the start of a long answer",
       R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"model":"m1","text":")" + big + "\"}", false, 7000, 3,
       4, "m1"},
      {"stream longer than the window, usage in the tail", openAiStream(big), true, 5000, 7, 9, "glm-4.6"},
      {"anthropic stream longer than the window", anthropicStream(big), true, 5000, 30, 42, "glm-4.6"},
      {"json longer than the window, usage at the end",
       R"({"model":"glm-4.6","choices":[{"message":{"content":")" + big +
           R"("}}],"usage":{"prompt_tokens":5,"completion_tokens":6}})",
       false, 6000, 5, 6, "glm-4.6"},
      {"usage only in the skipped middle",
       R"({"a":")" + big + R"(","usage":{"prompt_tokens":5,"completion_tokens":6},"b":")" + big + "\"}", false,
       4096, std::nullopt, std::nullopt, ""},
      {"quoted usage inside the text is no report",
       R"({"model":"m","choices":[{"message":{"content":")" + bigEscaped + R"("}}]})", false, 4096, std::nullopt,
       std::nullopt, "m"},
      {"absent", R"({"model":"glm-4.6","choices":[]})", false, 1 << 20, std::nullopt, std::nullopt, "glm-4.6"},
      {"empty body", "", false, 1, std::nullopt, std::nullopt, ""},
      {"malformed json", R"({"usage":{"prompt_tokens":12,"completion_tokens":)", false, 1 << 20, std::nullopt,
       std::nullopt, ""},
      {"wrong types and negatives",
       R"({"usage":{"prompt_tokens":"12","completion_tokens":-3}})", false, 1 << 20, std::nullopt, std::nullopt, ""},
      {"fractional figures", R"({"usage":{"prompt_tokens":1.5,"completion_tokens":2}})", false, 1 << 20,
       std::nullopt, 2, ""},
      {"malformed event among good ones",
       "data: {\"usage\":{\"prompt_tokens\":1,\n\ndata: {\"usage\":{\"prompt_tokens\":8,\"completion_tokens\":2}}\n\n",
       true, 1 << 20, 8, 2, ""},
      {"stream cut before its report", "data: {\"model\":\"g\",\"usage\":{\"prompt_tokens\":8,\"compl", true, 1 << 20,
       std::nullopt, std::nullopt, ""},
      {"error answer", R"({"error":{"code":"1113","message":"余额不足"}})", false, 1 << 20, std::nullopt,
       std::nullopt, ""},
      {"full-length openai stream, ring wrapped many times", realOpenAiStream(300), true, 37, 1117, 46, "glm-4.6"},
      {"full-length anthropic stream, ring wrapped many times", realAnthropicStream(300), true, 37, 472, 503,
       "glm-4.6"},
      {"full-length anthropic stream, one byte at a time", realAnthropicStream(40), true, 1, 472, 503, "glm-4.6"},
      {"full-length openai stream in one piece", realOpenAiStream(300), true, 1 << 20, 1117, 46, "glm-4.6"},
  };
  // Taken from the default options, so the bounds below follow the shipped sizes if these change.
  const std::size_t windows = TapOptions{}.headWindow + TapOptions{}.tailWindow;
  for (const auto& c : cases) {
    Finished f = through(c.answer, c.piece, c.events);
    // Counts the whole answer, including the bytes that were dropped between the windows.
    EXPECT_EQ(f.record.answerBytes, static_cast<std::int64_t>(c.answer.size())) << c.name;
    EXPECT_LE(f.head.size() + f.tail.size(), windows) << c.name;
    // Looks at the memory held and not just the length: a long answer must not leave a large
    // buffer behind. The factor of 2 leaves room for the way strings grow.
    EXPECT_LE(f.head.capacity() + f.tail.capacity(), 2 * windows) << c.name;
    // The gap flag tells the reader whether head and tail join up or have bytes missing between
    // them, in which case the two can't be read as one text.
    AnswerFacts got = readAnswer(f.head, f.tail, f.gap, f.record.streamed);
    EXPECT_EQ(got.promptTokens, c.prompt) << c.name;
    EXPECT_EQ(got.completionTokens, c.completion) << c.name;
    EXPECT_EQ(got.model, c.model) << c.name;
  }
}

// Works with windows of 50 bytes each, small enough to check the kept bytes one by one.
TEST(AnswerRead, TheTapKeepsTheFirstAndLastBytesInOrder) {
  std::string answer;
  // The letters repeat every 26 bytes, so a window that is off by a few bytes, or put together in
  // the wrong order, shows up as different text.
  for (int i = 0; i < 3000; ++i) answer += static_cast<char>('a' + i % 26);
  struct Case {
    std::size_t size, piece;
    bool gap;
  };
  // 100 bytes fill both windows exactly and leave no gap. With 101, the head keeps bytes 0 to 49
  // and the tail 51 to 100, so byte 50 is lost and the gap is set. The large pieces are wider than
  // a window and must still leave only their last bytes in the tail.
  for (Case c : {Case{10, 3, false}, Case{100, 7, false}, Case{100, 3, false}, Case{101, 7, true},
                 Case{3000, 1, true}, Case{3000, 999, true}, Case{3000, 3000, true}}) {
    std::string a = answer.substr(0, c.size);
    Finished f = through(a, c.piece, false, 50);
    EXPECT_EQ(f.gap, c.gap) << c.size << "/" << c.piece;
    EXPECT_EQ(f.head, a.substr(0, 50)) << c.size << "/" << c.piece;
    // The tail holds only what comes after the head, so a 10-byte answer sits wholly in the head
    // and its tail is empty.
    std::string rest = a.size() > 50 ? a.substr(50) : "";
    EXPECT_EQ(f.tail, rest.size() > 50 ? rest.substr(rest.size() - 50) : rest) << c.size << "/" << c.piece;
  }
}

// Separates refusals for lack of quota from other errors, using the status and the start of the
// answer.
TEST(AnswerRead, QuotaRefusals) {
  struct Case {
    int status;
    std::string head;
    bool refusal;
  };
  // A 429 is enough by itself, even with an empty body. 400, 402 and 403 need a sign in the body:
  // code 1113, as text or as a number, or insufficient_quota. The same signs under 200 or 500
  // don't count, so the status is part of the rule and the text alone never decides.
  const Case cases[] = {
      {429, R"({"error":{"code":"1302","message":"rate"}})", true},
      {429, "", true},
      {400, R"({"error":{"code":"1113","message":"余额不足"}})", true},
      {403, R"({"error":{"type":"insufficient_quota"}})", true},
      {402, R"({"error":{"code":1113}})", true},
      {400, R"({"error":{"code":"1214","message":"bad"}})", false},
      {200, R"({"note":"insufficient_quota"})", false},
      {500, R"({"error":{"code":"1113"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quotaRefusal(c.status, c.head), c.refusal) << c.status << " " << c.head;
}

// The model is read from the request as a top-level string field; anything else gives an empty
// string and not an error.
TEST(AnswerRead, ModelOfTheRequestBody) {
  struct Case {
    std::string body, model;
  };
  // In the second case an inner "model" comes before the real one, so taking the first match would
  // give the wrong name. The cut-off body names a model too but yields nothing, since a body that
  // doesn't parse as a whole isn't used in part.
  const Case cases[] = {
      {R"({"model":"glm-4.6","messages":[{"role":"user","content":"hi"}]})", "glm-4.6"},
      {R"(  {"messages":[{"model":"inner"}],"model":"glm-4.5-air","stream":true})", "glm-4.5-air"},
      {R"({"messages":[{"model":"inner"}]})", ""},
      {R"({"model":7})", ""},
      {R"({"model":"glm-4.6",)", ""},  // not JSON
      {R"(["model","glm"])", ""},
      {"model=glm-4.6", ""},
      {"", ""},
      {R"({"model":")" + std::string(200, 'x') + "\"}", ""},  // no model name is that long
  };
  for (const auto& c : cases) EXPECT_EQ(requestModel(c.body), c.model) << c.body;
}

}  // namespace
}  // namespace orvane::ledger
