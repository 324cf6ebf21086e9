/*
 * Pins the text form of tunnel frames in both directions. Encoding is compared byte for byte with
 * literal JSON, and decoding is checked field by field and against lists of malformed input.
 * decode keeps a request body as base64 text, while decodeReceived delivers it decoded, and the
 * tests hold the two to the same results and errors. Chunk frames have an encoder of their own
 * that writes into a reused buffer, and encode serves as the reference for it.
 */
#include "agent/tunnel/frame.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "result_text.h"

namespace orvane::tunnel {
namespace {

TEST(FrameEncode, Table) {
  struct Case {
    const char* name;
    Frame f;
    const char* want;
  };
  Frame hello;
  hello.T = "hello";
  hello.Version = "desktop-0.2.1";
  hello.Hostname = "box";
  Frame helloNoHost = hello;
  helloNoHost.Hostname.clear();
  Frame end;
  end.T = "end";
  end.ID = "r1";
  Frame emptyId;
  emptyId.T = "err";
  emptyId.Code = "aborted";
  emptyId.Message = "aborted";
  Frame full;
  full.T = "req";
  full.ID = "i";
  full.Method = "POST";
  full.Path = "/p";
  full.Query = "a=1";
  // Deliberately out of alphabetical order: headers must be written in the order they were added,
  // which a sorted map would break.
  full.Headers = {{"X-B", "2"}, {"A", "1"}};
  full.BodyB64 = "Ym9keQ==";
  full.DataB64 = "ZA==";
  // Holds JSON text, which is written into the frame as a value and not as a quoted string.
  full.UsageHint = "{\"k\":[1,2]}";
  full.Code = "c";
  full.Message = "m";
  full.Heartbeat = 15000;
  full.Models = {"glm-4", "glm-4"};
  full.Version = "v";
  full.Hostname = "h";
  Frame escapes;
  escapes.T = "err";
  escapes.ID = "<&>";
  escapes.Message = "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xff\"\\\n";
  Frame models;
  models.T = "models_report";
  models.Models = {"a", "b"};
  Case cases[] = {
      {"hello", hello, R"({"t":"hello","agent_version":"desktop-0.2.1","hostname":"box"})"},
      {"hello without host name", helloNoHost, R"({"t":"hello","agent_version":"desktop-0.2.1"})"},
      {"end carries only t and id", end, R"({"t":"end","id":"r1"})"},
      {"empty id is left out", emptyId, R"({"t":"err","code":"aborted","message":"aborted"})"},
      {"every field in record order", full,
       R"({"t":"req","id":"i","method":"POST","path":"/p","query":"a=1","headers":{"X-B":"2","A":"1"},)"
       R"("body_b64":"Ym9keQ==","data_b64":"ZA==","usage_hint":{"k":[1,2]},"code":"c","message":"m",)"
       R"("heartbeat_ms":15000,"models":["glm-4","glm-4"],"agent_version":"v","hostname":"h"})"},
      {"escaping", escapes,
       R"({"t":"err","id":"\u003c\u0026\u003e","message":"a\u2028b\u2029c\ufffd\"\\\n"})"},
      {"models report", models, R"({"t":"models_report","models":["a","b"]})"},
      {"empty kind is still written", Frame{}, R"({"t":""})"},
  };
  // Each encoded frame ends with a newline, which the table leaves out.
  for (const auto& c : cases) EXPECT_EQ(encode(c.f), std::string(c.want) + "\n") << c.name;
}

// Unlike the fields of Frame, an empty id, a zero status and empty headers are still written in a
// head.
TEST(FrameEncode, HeadNeverOmits) {
  HeadFrame empty;
  EXPECT_EQ(encode(empty), "{\"t\":\"head\",\"id\":\"\",\"status\":0,\"headers\":{}}\n");
  HeadFrame h;
  h.ID = "r9";
  h.Status = 302;
  h.Headers = {{"location", "https://x/?a=1&b=<2>"}, {"content-type", "text/plain"}};
  EXPECT_EQ(encode(h),
            "{\"t\":\"head\",\"id\":\"r9\",\"status\":302,\"headers\":{\"location\":\"https://x/?a=1\\u0026b=\\u003c2\\u003e\","
            "\"content-type\":\"text/plain\"}}\n");
}

TEST(FrameDecode, Accepts) {
  // The unknown key holds a nested value, to show that the decoder skips it whole and still reads
  // the keys after it.
  auto f = decode(R"({"t":"req","id":"7","method":"POST","path":"/api/paas/v4/x","query":"q=1",)"
                  R"("headers":{"Content-Type":"application/json","X-Empty":""},"body_b64":"e30=",)"
                  R"("usage_hint":{"tokens":5},"heartbeat_ms":20000,"models":["m"],"unknown":[1,{"x":2}],)"
                  R"("code":"c","message":"\u003c","agent_version":"v","hostname":"h","data_b64":"AA=="})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->T, "req");
  EXPECT_EQ(f->ID, "7");
  EXPECT_EQ(f->Method, "POST");
  EXPECT_EQ(f->Path, "/api/paas/v4/x");
  EXPECT_EQ(f->Query, "q=1");
  ASSERT_EQ(f->Headers.size(), 2u);
  EXPECT_EQ(f->Headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(f->Headers[1], (std::pair<std::string, std::string>{"X-Empty", ""}));
  EXPECT_EQ(f->BodyB64, "e30=");
  EXPECT_EQ(f->DataB64, "AA==");
  // The hint comes back as its source text, the mirror of how it is encoded.
  EXPECT_EQ(f->UsageHint, R"({"tokens":5})");
  EXPECT_EQ(f->Heartbeat, 20000);
  EXPECT_EQ(f->Models, std::vector<std::string>{"m"});
  EXPECT_EQ(f->Code, "c");
  EXPECT_EQ(f->Message, "<");
  EXPECT_EQ(f->Version, "v");
  EXPECT_EQ(f->Hostname, "h");

  // Absent keys and nulls leave fields empty.
  for (const char* text : {R"({})", R"({"t":null,"headers":null,"models":null,"heartbeat_ms":null})",
                           " {\"id\":\"\"}\n"}) {
    auto e = decode(text);
    ASSERT_TRUE(e) << text << ": " << e.error();
    EXPECT_EQ(e->T, "");
    EXPECT_TRUE(e->Headers.empty());
    EXPECT_EQ(e->Heartbeat, 0);
  }
}

TEST(FrameDecode, Rejects) {
  // Besides broken syntax, the list covers values of the wrong type, numbers that are fractional,
  // in exponent form or too large for the field, a second document after the first, unpaired
  // surrogates, raw control characters and invalid UTF-8. Values under unknown keys are held to
  // the same syntax even though they are skipped.
  const char* cases[] = {
      "",
      "not json",
      R"({"t":"req")",
      R"([{"t":"req"}])",
      R"("welcome")",
      "42",
      "null",
      R"({"t":1})",
      R"({"t":"req","id":7})",
      R"({"headers":{"A":1}})",
      R"({"headers":["A","1"]})",
      R"({"heartbeat_ms":"20000"})",
      R"({"heartbeat_ms":1.5})",
      R"({"heartbeat_ms":99999999999999999999})",
      R"({"models":"m"})",
      R"({"models":[1]})",
      R"({"t":"welcome"} {"t":"welcome"})",
      R"({"t":"a\x"})",
      R"({"t":"\ud800"})",
      R"({"t":"\udc00\ud800"})",
      "{\"t\":\"a\nb\"}",
      "{\"t\":\"\xff\"}",
      "{\"t\":\"\xed\xa0\x80\"}",
      R"({"t":"x",})",
      R"({"t":01})",
      R"({"heartbeat_ms":1e3})",
      R"({"unknown":[1,]})",
      R"({"unknown":tru})",
      R"({"body_b64":5})",
  };
  for (const char* text : cases) {
    auto f = decode(text);
    ASSERT_FALSE(f) << text;
    EXPECT_FALSE(f.error().empty()) << text;
    // Both entry points must fail with the same text, so an error reads alike whichever one met
    // it.
    auto got = decodeReceived(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), f.error()) << text;
  }
}

// Nesting is bounded (512 levels, the frame object being the first) before
// it can exhaust the stack, wherever the deep value stands.
TEST(FrameDecode, NestingDepth) {
  // The object is the first level, so 512 levels means 511 nested arrays inside it.
  auto nested = [](int levels, const char* key) {
    return std::string("{\"t\":\"x\",\"") + key + "\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  for (const char* key : {"usage_hint", "unknown"}) {
    auto deepest = decode(nested(512, key));
    EXPECT_TRUE(deepest) << key << ": " << errorOf(deepest);
    auto tooDeep = decode(nested(513, key));
    // The offset is that of the first bracket too many, counted from zero. For usage_hint it is 10
    // bytes up to the key, 10 for the key, 2 for the quote and colon, and 511 allowed brackets:
    // 533.
    EXPECT_EQ(errorOf(tooDeep), "json: parse error at byte " + std::to_string(std::string("{\"t\":\"x\",\"").size() + std::string(key).size() + 2 + 511) +
                       ": nesting deeper than 512 levels");
    EXPECT_FALSE(decode(nested(100000, key))) << key;
  }
  // The outermost value is an array here, which is refused as well, but the error must still be
  // the one about depth.
  std::string err = errorOf(decode(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_NE(err.find("nesting deeper than 512 levels"), std::string::npos) << err;
}

// A request body is decoded straight from the message, escapes or not.
TEST(FrameDecode, BodyFromTheMessage) {
  // `present` and `error` are independent: a body that is malformed base64 counts as present, with
  // an error in place of its bytes. An empty string and null count as no body.
  struct Case {
    std::string text;
    bool present;
    std::string bytes;
    std::string error;
  } cases[] = {
      {R"({"t":"req","body_b64":"aGVsbG8="})", true, "hello", ""},
      {R"({"t":"req","body_b64":"aGVs\u0062G8="})", true, "hello", ""},
      {R"({"t":"req","body_b64":"Lw\/v"})", true, "/?\xef", ""},
      {R"({"t":"req","body_b64":""})", false, "", ""},
      {R"({"t":"req","body_b64":null})", false, "", ""},
      {R"({"t":"req"})", false, "", ""},
      {R"({"t":"req","body_b64":"aGVsbG8"})", true, "", "illegal base64 data at input byte 7"},
      {R"({"t":"req","body_b64":"a*=="})", true, "", "illegal base64 data at input byte 1"},
  };
  // Lw/v decodes to the bytes 2f 0f ef. The length is given explicitly, so the string does not
  // depend on a terminator.
  cases[2].bytes = std::string("/\x0f\xef", 3);
  for (const auto& c : cases) {
    auto got = decodeReceived(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    const Body& body = got->body;
    // The body is handed over only in `body`; the frame's own base64 field stays empty.
    EXPECT_TRUE(got->frame.BodyB64.empty()) << c.text;
    // The longer way, through decode and Body::of, must give the same bytes.
    EXPECT_EQ(Body::of(decode(c.text)->BodyB64).bytes.valueOr(""), c.bytes) << c.text;
    EXPECT_EQ(body.present, c.present) << c.text;
    EXPECT_EQ(body.bytes.valueOr(""), c.bytes) << c.text;
    EXPECT_EQ(errorOf(body.bytes), c.error) << c.text;
  }
}

// Encodes n bytes (i * mul + n) as a chunk of `id` into the reused buffer and
// checks it against the frame encode() writes.
void expectChunkAsEncoded(std::string& buf, const char* id, std::size_t n, std::size_t mul) {
  std::string data(n, '\0');
  // Adding n shifts the content with the size, so bytes left in the buffer by an earlier frame of
  // another size would show up as a difference.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * mul + n);
  Frame f;
  f.T = "chunk";
  f.ID = id;
  f.DataB64 = base64::encode(data);
  encodeChunk(buf, id, data.data(), n);
  EXPECT_EQ(buf, encode(f)) << n << " " << id;
}

// A chunk frame built in a reused buffer is the frame encode() writes.
TEST(FrameEncode, ChunkInAReusedBuffer) {
  std::string buf;
  // Sizes 1, 2 and 3 give two, one and no padding characters. Going from 32768 to 0 and then 100
  // checks that a shorter frame leaves no tail of the longer one.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{32768}, std::size_t{0}, std::size_t{100}}) {
    for (const char* id : {"r1", "", "<&>\xe2\x80\xa8"}) expectChunkAsEncoded(buf, id, n, 7);
  }
}

// One request's frames in turn in the same buffer, growing and shrinking,
// after another request's: each is the frame encode() writes.
TEST(FrameEncode, ChunksOfOneRequestInTurn) {
  std::string buf;
  // The ids share beginnings, and r1 returns at the end, so a frame start kept from a previous id
  // would be caught. The pair of equal sizes covers repeating a frame of the same length, and
  // 32767 and 32768 differ in padding.
  for (const char* id : {"r1", "r1-longer", "r", "", "<&>\xe2\x80\xa8", "r1"}) {
    for (std::size_t n : {std::size_t{32768}, std::size_t{32768}, std::size_t{5}, std::size_t{0}, std::size_t{7},
                          std::size_t{32767}, std::size_t{1}}) {
      expectChunkAsEncoded(buf, id, n, 13);
    }
  }
}

TEST(FrameDecode, RoundTrip) {
  Frame f;
  f.T = "req";
  f.ID = "x";
  f.Headers = {{"b", "<1>"}, {"a", "\xe2\x80\xa8"}};
  f.UsageHint = "[1,\"2\"]";
  f.Models = {"z"};
  f.Heartbeat = -3;
  auto g = decode(encode(f));
  ASSERT_TRUE(g) << g.error();
  // Compares encoded text, which covers header order, the raw hint and the negative heartbeat in
  // one check.
  EXPECT_EQ(encode(*g), encode(f));
}

}  // namespace
}  // namespace orvane::tunnel
