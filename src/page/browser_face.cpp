/*
 * Routes a browser's request by its path, to a call or to a page file, and refuses methods that do
 * not fit. Whichever branch answers, the response passes through harden before it leaves, so
 * refusals carry the same headers as pages.
 */
#include "page/browser_face.h"

#include "page/call_router.h"
#include "page/page_files.h"

namespace orvane::page {
namespace {

app::LocalResponse methodNotAllowed(const char* allow) {
  app::LocalResponse r;
  r.status = 405;
  r.headers.emplace_back("Allow", allow);
  return r;
}

// No sniffing, no framing by other sites, nothing cached, no address leaked
// to pages opened from here.
void harden(app::LocalResponse& r) {
  // Drops a Cache-Control set earlier so that no-store below is not sent beside a conflicting one.
  // The name is matched with exact case.
  std::erase_if(r.headers, [](const auto& h) { return h.first == "Cache-Control"; });
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self'; script-src 'self'; style-src 'self'; "
                         "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; form-action 'none'; "
                         "base-uri 'none'");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

app::LocalResponse serveBrowser(app::App& app, const app::LocalRequest& req) {
  app::LocalResponse resp;
  // The path is judged before the method: a GET under /ipc/ gets 405 and is not looked up as a
  // file.
  if (isCall(req.path)) {
    resp = req.method == "POST" ? answerCall(app, Face::Browser, req) : methodNotAllowed("POST");
  } else if (req.method == "GET" || req.method == "HEAD") {
    resp = servePageFile(req);
  } else {
    resp = methodNotAllowed("GET, HEAD");
  }
  harden(resp);
  return resp;
}

}  // namespace orvane::page
