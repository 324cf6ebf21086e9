// Tables for the relay's value-level pieces: path check, provider URL,
// request headers and the response head's filter.
#include <gtest/gtest.h>

#include "agent/tunnel/relay.h"
#include "agent/tunnel/relay_parts.h"
#include "result_text.h"

namespace orvane::tunnel {
namespace {

// Compares the relay's text-level functions with fixed tables: a path is normalized or refused,
// joined with its query into a provider URL, and the header lists are rewritten on the way out and
// filtered on the way back. A refused path is an empty optional, while a refused URL or request
// head carries an error text that is matched word for word. The tests share no state and need no
// provider, so they can run in any order.
std::string under(std::size_t totalLen) {
  std::string p = "/api/paas/v4/";
  // The prefix is 13 bytes, so under(2048) appends 2035 letters. A totalLen below 13 would wrap
  // the unsigned subtraction to a huge count.
  p.append(totalLen - p.size(), 'a');
  return p;
}

// Dot segments are resolved before the prefix is checked: "a/../../v4/b" climbs out to /api/paas
// and comes back, so it passes, while "x/.." ends on the bare prefix and is refused. The length
// limit applies to the input as given: 12 + 2036 = 2048 bytes without the leading slash pass,
// although the result has 2049.
TEST(NormalizePath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/api/paas/v4/chat/completions", "/api/paas/v4/chat/completions"},
      {"api/paas/v4/chat/completions", "/api/paas/v4/chat/completions"},  // slash added
      {"/api/anthropic/v1/messages", "/api/anthropic/v1/messages"},
      {"//api///paas/v4//x/", "/api/paas/v4/x"},
      {"/api/paas/v4/./a/./b", "/api/paas/v4/a/b"},
      {"/api/paas/v4/a/../b", "/api/paas/v4/b"},            // stays under the prefix
      {"/api/paas/v4/../v3/x", std::nullopt},                // leaves it
      {"/api/paas/v4/a/../../v4/b", "/api/paas/v4/b"},
      {"/../../api/paas/v4/x", "/api/paas/v4/x"},            // cannot climb above the root
      {"/api/paas/v4/", std::nullopt},                       // bare prefixes
      {"/api/paas/v4", std::nullopt},
      {"/api/anthropic/", std::nullopt},
      {"/api/anthropic/.", std::nullopt},
      {"/api/paas/v4/x/..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/api/paas/v4/%2e%2e/x", std::nullopt},               // any "%" refuses
      {"/api/paas/v4/chat%20x", std::nullopt},
      {"/api/paas/v5/x", std::nullopt},
      {"/api/paas/v4x/y", std::nullopt},
      {"/API/paas/v4/x", std::nullopt},
      {"/other/api/paas/v4/x", std::nullopt},
      {"/api/paas/v4/a?b=c", "/api/paas/v4/a?b=c"},          // just bytes of a segment
      {"/api/paas/v4/..\\..\\x", "/api/paas/v4/..\\..\\x"},
      {under(2048), under(2048)},                            // exactly 2048 bytes
      {under(2049), std::nullopt},
      {"api/paas/v4/" + std::string(2036, 'b'), "/api/paas/v4/" + std::string(2036, 'b')},  // 2048 before the slash
      {"api/paas/v4/" + std::string(2037, 'b'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePath(c.in), c.out) << "path: " << c.in.substr(0, 80);
  }
}

// Path and query are escaped differently. A "?" in the path becomes %3F, so it cannot start a
// query, and the query's existing %2F is not escaped a second time. CR, LF and NUL are refused
// rather than escaped.
TEST(UpstreamUrl, Table) {
  struct Case {
    std::string path, query;
    std::optional<std::string> url;
  } cases[] = {
      {"/api/paas/v4/chat", "", "https://p.example/api/paas/v4/chat"},
      {"/api/paas/v4/chat", "a=1&b=%2F", "https://p.example/api/paas/v4/chat?a=1&b=%2F"},  // query unchanged
      {"/api/paas/v4/a?b#c", "", "https://p.example/api/paas/v4/a%3Fb%23c"},  // the path stays the path
      {"/api/paas/v4/a b\\c", "", "https://p.example/api/paas/v4/a%20b%5Cc"},
      {"/api/paas/v4/模型", "", "https://p.example/api/paas/v4/%E6%A8%A1%E5%9E%8B"},
      {"/api/paas/v4/x:y@z;w=1", "", "https://p.example/api/paas/v4/x:y@z;w=1"},
      {"/api/paas/v4/x", "q=a b#c", "https://p.example/api/paas/v4/x?q=a%20b%23c"},
      {"/api/paas/v4/x\r\nHost: evil", "", std::nullopt},
      {"/api/paas/v4/x", "a=1\r\nX-Evil: 1", std::nullopt},
      {"/api/paas/v4/x", std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = upstreamUrl("https://p.example", c.path, c.query);
    if (c.url) {
      // The fallback turns an unexpected refusal into a plain mismatch with its error text.
      EXPECT_EQ(url.valueOr(""), *c.url) << c.path << " ? " << c.query << ": " << errorOf(url);
    } else {
      // The relay sends these same words to the tunnel in its bad_request frame, so a change here
      // changes what the peer sees.
      EXPECT_EQ(errorOf(url), "invalid control character in URL") << c.path << " ? " << c.query;
    }
  }
}

// A letter is raised at the start and after each hyphen, and the others are lowered. A digit or
// underscore does not start a new word: "1abc-2def" stays as it is and "x_y-z" gives "X_y-Z".
TEST(RequestHeaders, CanonicalNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"anthropic-version", "Anthropic-Version"},
      {"x", "X"}, {"x--y", "X--Y"}, {"1abc-2def", "1abc-2def"}, {"x_y-z", "X_y-Z"},
      {"bad name", "bad name"},  // not a token: left as it is (and refused later)
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.out) << c.in;
}

TEST(RequestHeaders, KeyAndCodingReplaceTheBuyersAndFramingIsDropped) {
  HeaderList buyer = {
      {"authorization", "Bearer buyer-key"}, {"accept-encoding", "gzip, br"}, {"x-trace", "1"},
      {"X-TRACE", "2"},  // a later duplicate replaces the value
      {"host", "evil.example"}, {"Content-Length", "999"}, {"transfer-encoding", "chunked"},
      {"connection", "close"}, {"keep-alive", "timeout=1"}, {"Proxy-Connection", "x"}, {"upgrade", "h2c"},
      {"te", "trailers"}, {"content-type", "application/json"}, {"x-empty", ""},
  };
  // Names that differ in case are one header: "x-trace: 1" and "X-TRACE: 2" leave a single X-Trace
  // with the value 2. An empty value is kept, not treated as absent.
  HeaderList want = {
      {"Authorization", "Bearer user-key"}, {"Accept-Encoding", "identity"}, {"X-Trace", "2"},
      {"Content-Type", "application/json"}, {"X-Empty", ""},
  };
  EXPECT_EQ(requestHeaders(buyer, "user-key"), want);
  // With no buyer headers and an empty key both agent headers are still present, "Bearer " keeping
  // its trailing space.
  HeaderList none = requestHeaders({}, "");
  HeaderList wantNone = {{"Authorization", "Bearer "}, {"Accept-Encoding", "identity"}};
  EXPECT_EQ(none, wantNone);
}

// An empty err means the head is accepted, as with a tab or non-ASCII bytes in a value. Control
// bytes in a refused name are written as \x0d and the like, so the message stays on one line, and
// a refused value is not repeated in it.
TEST(RequestHeaders, UnsafeBuyerHeadersAreRefused) {
  struct Case {
    HeaderList headers;
    std::string err;
  } cases[] = {
      {{{"X-Ok", "a\tb"}}, ""},
      {{{"X-Ok", "ünïcode"}}, ""},
      {{{"X-A", "a\r\nX-Injected: 1"}}, "invalid header field value for \"X-A\""},
      {{{"X-A", "a\nb"}}, "invalid header field value for \"X-A\""},
      {{{"X-A", std::string("a\0b", 3)}}, "invalid header field value for \"X-A\""},
      {{{"X-A", "a\x7f"}}, "invalid header field value for \"X-A\""},
      {{{"X A", "v"}}, "invalid header field name \"X A\""},
      {{{"X-A\r\nX-B", "v"}}, "invalid header field name \"X-A\\x0d\\x0aX-B\""},
      {{{"X:A", "v"}}, "invalid header field name \"X:A\""},
      {{{"", "v"}}, "invalid header field name \"\""},
      {{{"Host", "a\r\nb"}}, "invalid header field value for \"Host\""},  // refused even though dropped
  };
  // The same check, and so the same words, for the relay and the client.
  for (const auto& c : cases) EXPECT_EQ(errorOf(checkRequestHead("GET", c.headers)), c.err);
  // A method must be a non-empty token. The relay turns an empty method into GET, so that default
  // is not this check's work.
  EXPECT_EQ(errorOf(checkRequestHead("GE T", {})), "invalid method \"GE T\"");
  EXPECT_EQ(errorOf(checkRequestHead("", {})), "invalid method \"\"");
}

// Names come out in lower case, and the first of several equal names wins, where the request side
// keeps the last. The limits are inclusive: a 2048-byte value and a 128-byte name stay, one byte
// more drops the header. An overlong first value also uses up its name, so the later "short" is
// not taken in its place.
TEST(HeadFilter, Table) {
  std::string v2048(2048, 'a'), v2049(2049, 'b');
  HeaderList response = {
      {"Content-Type", "text/event-stream"},
      {"Connection", "keep-alive"},
      {"Keep-Alive", "timeout=5"},
      {"Content-Length", "12"},
      {"Content-Encoding", "gzip"},
      {"Transfer-Encoding", "chunked"},
      {"X-Two", "first"},
      {"x-two", "second"},
      {"X-Long-2048", v2048},
      {"X-Long-2049", v2049},
      {"X-Long-2049", "short"},  // only the first value counts
      {"X-" + std::string(126, 'n'), "name of 128 bytes"},
      {"X-" + std::string(127, 'n'), "name of 129 bytes"},
      {"Location", "/elsewhere"},
  };
  HeaderList want = {
      {"content-type", "text/event-stream"},
      {"x-two", "first"},
      {"x-long-2048", v2048},
      {"x-" + std::string(126, 'n'), "name of 128 bytes"},
      {"location", "/elsewhere"},
  };
  EXPECT_EQ(filterHead(response), want);
  EXPECT_TRUE(filterHead({}).empty());
}

TEST(HeadFilter, AtMost32) {
  HeaderList response;
  for (int i = 0; i < 40; ++i) response.emplace_back("X-H" + std::to_string(i), "v");
  response.emplace_back("Content-Length", "1");
  auto out = filterHead(response);
  EXPECT_EQ(out.size(), 32u);
  // rfind with position 0 is a prefix test, so this also shows the names in lower case.
  for (const auto& [name, value] : out) EXPECT_EQ(name.rfind("x-h", 0), 0u);
}

}  // namespace
}  // namespace orvane::tunnel
