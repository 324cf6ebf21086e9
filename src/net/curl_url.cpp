/*
 * Parses a URL with libcurl's own parser and hands out its parts as owned strings. A Url is
 * obtained through parse, which has checked the handle, so part can use it untested.
 */
#include "net/curl_url.h"

#include "common/ascii.h"

namespace orvane::curl {

Result<Url> Url::parse(const std::string& url) {
  Url u(curl_url());
  if (!u.u_) return fail("invalid URL: out of memory");
  CURLUcode rc = curl_url_set(u.u_.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  return u;
}

std::string Url::part(CURLUPart which, unsigned flags) const {
  char* p = nullptr;
  std::string out;
  if (curl_url_get(u_.get(), which, &p, flags) == CURLUE_OK && p) out = p;
  // curl allocated the text, so curl_free releases it once copied; null is fine.
  curl_free(p);
  return out;
}

bool Url::isWeb() const {
  std::string scheme = ascii::toLower(part(CURLUPART_SCHEME));
  return scheme == "http" || scheme == "https";
}

std::string Url::origin() const {
  std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST),
              port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return "";
  return ascii::toLower(scheme + "://" + host + ":" + port);
}

}  // namespace orvane::curl
