/*
 * Sets up libcurl handles and puts one Exchange's options on them. makeEasy gives the handle,
 * HeaderList builds the header lines, apply sets the options, and errorText words a failure after
 * the transfer. apply performs nothing itself and libcurl keeps the pointers it is given, so the
 * body, the header list and the error buffer must live until the transfer ends.
 */
#include "net/curl_easy.h"

#include <cstring>
#include <mutex>

#include "common/ascii.h"

namespace orvane::curl {

void globalInit() {
  static std::once_flag once;
  // curl_global_init must finish before other threads use libcurl; call_once makes concurrent
  // first callers wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy makeEasy() {
  globalInit();
  return Easy(curl_easy_init());
}

namespace {

// The name of "Name: value" or "Name;".
std::string_view nameOf(std::string_view line) {
  return ascii::trimSpace(line.substr(0, line.find_first_of(":;")));
}

bool given(const std::vector<std::string>& lines, std::string_view name) {
  for (const auto& l : lines) {
    if (ascii::equalsIgnoreCase(nameOf(l), name)) return true;
  }
  return false;
}

void setMethodAndBody(CURL* e, const Exchange& x) {
  std::string_view method = x.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  // A GET with a body also takes the path below, and keeps its verb through CURLOPT_CUSTOMREQUEST.
  bool sendsLength = x.body || method == "POST" || method == "PUT" || method == "PATCH";
  if (!sendsLength) {
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x.method);
    }
    return;
  }
  // Static because CURLOPT_POSTFIELDS does not copy: the pointer is read during the transfer,
  // after this function has returned.
  static const std::string kEmpty;
  const std::string& body = x.body ? *x.body : kEmpty;
  // The explicit size lets a body hold zero bytes; without it curl would measure the text with
  // strlen.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  // POSTFIELDS has made the request a POST; this changes only the verb sent.
  if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x.method);
}

}  // namespace

std::string headerLine(std::string_view name, std::string_view value) {
  std::string line(name);
  // To curl, "Name:" with nothing after it means removing the header, so an empty value needs the
  // semicolon form.
  if (value.empty()) return line + ";";
  line += ": ";
  line += value;
  return line;
}

HeaderList::HeaderList(const std::vector<std::string>& lines) {
  for (const auto& l : lines) append(l.c_str());
  // A name with a bare colon removes curl's own header. Left in, Expect could make a large upload
  // wait for the server's 100 Continue.
  append("Expect:");
  if (!given(lines, "Accept")) append("Accept:");
  if (!given(lines, "Content-Type")) append("Content-Type:");
}

void HeaderList::append(const char* line) {
  curl_slist* grown = curl_slist_append(list_.get(), line);
  // On failure curl leaves the list as it was: it stays owned here.
  if (grown) {
    (void)list_.release();
    // Append returns the list's head, the same pointer as before unless the list was empty.
    // Without the release above, reset would free the very list it is taking over.
    list_.reset(grown);
  }
}

void apply(CURL* e, const Exchange& x) {
  curl_easy_setopt(e, CURLOPT_URL, x.url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  setMethodAndBody(e, x);
  if (x.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers->get());
  if (x.errorBuffer) curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errorBuffer);
  if (x.onHeader) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, x.onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, x.user);
  }
  if (x.onBody) {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, x.onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, x.user);
  }
  if (x.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(x.timeout.count()));
  if (x.proxy == Proxy::Never) {
    // An empty string turns proxies off even when the environment names one; leaving the option
    // unset would let curl read those variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  } else if (x.noProxy) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, x.noProxy);
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, x.followRedirects ? 1L : 0L);
  if (x.followRedirects) {
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, x.maxRedirects);
  }
}

std::string errorText(const char* errorBuffer, CURLcode rc) {
  std::string s = errorBuffer && errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace orvane::curl
