/*
 * Turns "host:port" text into a checked ListenAddress, and tells whether a host a browser names is
 * that address. Parsing splits at the last colon, checks the port, then takes the bracketed IPv6
 * or the IPv4 branch; both refuse the every-interface address. The ip is kept as inet_ntop spells
 * it, and the later comparison goes by that spelling.
 */
#include "headless/listen_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"
#include "headless/cli_text.h"

namespace orvane::headless {

std::string ListenAddress::hostPort() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

Result<ListenAddress> parseListenAddress(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail(say(Msg::ErrAddressForm, {text}));
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  ListenAddress a;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the end check is what refuses "80x"; port 0
  // passes.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return fail(say(Msg::ErrAddressPort, {text}));
  }
  a.port = static_cast<unsigned short>(port);
  if (host == "localhost") host = "127.0.0.1";
  // IPv6 needs its brackets: "::1:80" splits into "::1" and "80", then fails as IPv4.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return fail(say(Msg::ErrAddressIpv6, {text}));
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    a.ip = buf;
    a.v6 = true;
    static const in6_addr any = IN6ADDR_ANY_INIT;
    bool wildcard = std::memcmp(&v6, &any, sizeof v6) == 0;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::uint32_t h = (std::uint32_t(v6.s6_addr[12]) << 24) | (std::uint32_t(v6.s6_addr[13]) << 16) |
                        (std::uint32_t(v6.s6_addr[14]) << 8) | std::uint32_t(v6.s6_addr[15]);
      wildcard = h == 0;
      a.loopback = (h >> 24) == 127;
    } else {
      a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    }
    if (wildcard) return fail(say(Msg::ErrAddressEvery, {text}));
    return a;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return fail(say(Msg::ErrAddressName, {text}));
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &v4, buf, sizeof buf);
  a.ip = buf;
  std::uint32_t h = ntohl(v4.s_addr);
  if (h == 0) return fail(say(Msg::ErrAddressEvery, {text}));
  a.loopback = (h >> 24) == 127;
  return a;
}

bool hostNamesAddress(const ListenAddress& at, const std::string& host) {
  std::string h = ascii::toLower(host);
  // Browsers leave out the scheme's default port.
  auto bracket = h.rfind(']');
  // Searching from the bracket skips the address's own colons: "[::1]" becomes "[::1]:80".
  if (at.port == 80 && h.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos) h += ":80";
  if (h == ascii::toLower(at.hostPort())) return true;
  return at.loopback && h == "localhost:" + std::to_string(at.port);
}

}  // namespace orvane::headless
