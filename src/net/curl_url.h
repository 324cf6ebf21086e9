// An owned libcurl URL handle: parse once, read its parts.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace orvane::curl {

class Url {
 public:
  // Fails with "invalid URL: " and libcurl's reason.
  static Result<Url> parse(const std::string& url);

  // One part (CURLUPART_SCHEME, _HOST, _PORT...), "" when the URL has none.
  std::string part(CURLUPart which, unsigned flags = 0) const;
  // "http" or "https" (lower case), else false.
  bool isWeb() const;
  // scheme://host:port, lower case, with the scheme's default port filled in.
  std::string origin() const;

 private:
  struct Cleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  explicit Url(CURLU* u) : u_(u) {}
  std::unique_ptr<CURLU, Cleanup> u_;
};

}  // namespace orvane::curl
