/*
 * Pins the exact text of JSON quoting and writing, and checks that base64 decoding undoes
 * encoding. Output is compared as whole strings, so a different but equivalent escape fails too.
 * The tests share no state.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

#include "common/base64.h"

#include <vector>

namespace orvane {
namespace {

TEST(JsonString, EscapesTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nfeed\ttab\rcr\\", "\"line\\nfeed\\ttab\\rcr\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      {"bad\xff" "byte", "\"bad\\ufffdbyte\""},
      {"\xC3", "\"\\ufffd\""},                       // cut sequence
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},            // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, NestedOrderAndCommas) {
  // No call here asks for a comma; the writer must place each one itself, also after the empty
  // object.
  json::Writer w;
  w.beginObject().key("a").string("x").key("b").beginArray().number(1).number(std::uint64_t{2}).endArray();
  w.key("c").beginObject().endObject().key("d").null().key("e").boolean(true).key("f").raw("[1]").endObject();
  EXPECT_EQ(w.str(), R"({"a":"x","b":[1,2],"c":{},"d":null,"e":true,"f":[1]})");
}

TEST(Base64, RoundTripAndErrors) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64::encode(s);
    auto dec = base64::decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  for (std::string bad : std::vector<std::string>{"Zm8", "Zm9v!", "Z===", "Zm=8", "Zm8=Zm8=", "Zm 9v", "Zm9v\n"}) {
    auto dec = base64::decode(bad);
    ASSERT_FALSE(dec) << bad;
    // Only the fixed part of the message is compared, so a changed offset still passes here.
    EXPECT_NE(dec.error().find("illegal base64 data at input byte"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane
