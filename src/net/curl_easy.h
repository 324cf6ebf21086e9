// The one thin layer over libcurl that the provider client and the account
// client share: owned handles, and the options every exchange of this
// program sets, in one place. Each client adds only what is its own.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::curl {

// libcurl's process-wide set-up, once, before the first handle. Any thread.
void globalInit();

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ShareCleanup {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Share = std::unique_ptr<CURLSH, ShareCleanup>;

// A new easy handle (null when libcurl is out of memory).
Easy makeEasy();

// Request header lines, "Name: value" (or "Name;" for an empty value), sent
// exactly as given. Only these reach the server: curl's own Expect, and its
// Accept and Content-Type unless given here, are suppressed.
class HeaderList {
 public:
  explicit HeaderList(const std::vector<std::string>& lines);
  curl_slist* get() const { return list_.get(); }

 private:
  void append(const char* line);
  std::unique_ptr<curl_slist, SlistCleanup> list_;
};

// "Name: value", or "Name;" (curl's way to send a header with an empty value).
std::string headerLine(std::string_view name, std::string_view value);

// Where an exchange may go through a proxy.
enum class Proxy {
  Never,            // straight to the server, whatever the environment says
  FromEnvironment,  // the usual proxy variables, with `noProxy` exempted
};

// The options every exchange sets. Pointers must outlive the exchange.
struct Exchange {
  const char* url = nullptr;
  // An HTTP method; "GET" and "HEAD" send no body unless one is given, POST,
  // PUT and PATCH always send one (empty when none is given).
  const char* method = "GET";
  const std::string* body = nullptr;  // null: no body
  const HeaderList* headers = nullptr;
  char* errorBuffer = nullptr;  // CURL_ERROR_SIZE bytes, or null
  curl_write_callback onHeader = nullptr;
  curl_write_callback onBody = nullptr;
  void* user = nullptr;  // for both callbacks
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero: none
  Proxy proxy = Proxy::Never;
  const char* noProxy = nullptr;  // with Proxy::FromEnvironment
  bool followRedirects = false;
  long maxRedirects = 0;
};

// Sets `x` on `e`: http and https only, no signals, the method and body, the
// headers and the callbacks.
void apply(CURL* e, const Exchange& x);

// A failed exchange's text: curl's detailed message when it wrote one, else
// the code's own text.
std::string errorText(const char* errorBuffer, CURLcode rc);

}  // namespace orvane::curl
