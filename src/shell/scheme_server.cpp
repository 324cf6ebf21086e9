/*
 * Turns each WebKit scheme request into a plain request value, runs the handler on a worker, and
 * posts the answer back to the main thread. Workers never touch the WebKit request: they carry
 * only its id, and the main thread uses that to find the entry in the pending map. Taking the
 * entry out of the map is what makes an answer happen at most once, whether it comes from a
 * worker, a refusal or the shutdown.
 */
#include "shell/scheme_server.h"

#include <libsoup/soup.h>

#include <utility>

#include "page/call_router.h"

namespace orvane::shell {
namespace {

// Decodes percent escapes, so "/a%20b" becomes "/a b"; a null or empty path becomes "/". Routing,
// the origin check and the file lookup all see this decoded form.
std::string decodedPath(const char* raw) {
  if (raw == nullptr || raw[0] == '\0') return "/";
  char* decoded = g_uri_unescape_string(raw, nullptr);
  // A malformed escape (or an escaped NUL) leaves the path as it came.
  std::string path = decoded != nullptr ? decoded : raw;
  g_free(decoded);
  return path;
}

// Reads at most kMaxRequestBody bytes, in up to 64 full chunks of 16384; the rest of a longer body
// is left unread and no error is raised. A request without a body gives an empty string.
std::string readBody(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buf[16384];
  while (body.size() < kMaxRequestBody) {
    gsize want = std::min(sizeof buf, kMaxRequestBody - body.size());
    gssize n = g_input_stream_read(stream, buf, want, nullptr, nullptr);
    if (n <= 0) break;  // end, or a read error: what was read is used
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

app::LocalResponse forbidden() {
  app::LocalResponse r;
  r.status = 403;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = R"({"__err":"forbidden origin"})";
  return r;
}

}  // namespace

bool refusedCallOrigin(const std::string& path, const char* origin, const std::string& appOrigin) {
  // Something must follow the prefix: "/ipc/x" counts as a call, "/ipc/" does not. Page files are
  // never refused here, and neither is a call that sends no Origin.
  bool isCall = path.size() > 5 && path.compare(0, 5, "/ipc/") == 0;
  return isCall && origin != nullptr && appOrigin != origin;
}

std::shared_ptr<SchemeServer> SchemeServer::create(std::string appOrigin, app::LocalHandler handler, WorkerPool& pool,
                                                   std::shared_ptr<MainQueue> mainQueue, Answered answered,
                                                   WorkerPool* slowPool, WaitsLong waitsLong) {
  // The constructor is private, so every server is owned by a shared_ptr, which shared_from_this
  // needs later. The pools are kept as bare pointers and must outlive the server's use of them.
  auto server = std::shared_ptr<SchemeServer>(new SchemeServer());
  server->appOrigin_ = std::move(appOrigin);
  server->handler_ = std::move(handler);
  server->pool_ = &pool;
  server->mainQueue_ = std::move(mainQueue);
  server->answered_ = std::move(answered);
  server->slowPool_ = slowPool;
  server->waitsLong_ = std::move(waitsLong);
  return server;
}

void SchemeServer::start(WebKitURISchemeRequest* request) {
  // A request arriving after close must still be finished, or WebKit would wait for it forever.
  if (closed_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "shutting down");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  app::LocalRequest local;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  local.method = method != nullptr ? method : "GET";
  local.path = decodedPath(webkit_uri_scheme_request_get_path(request));
  const char* origin = nullptr;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) local.headers.emplace_back(name, value);
    origin = soup_message_headers_get_one(headers, "Origin");
  }
  std::uint64_t id = nextId_++;
  // The entry takes its own reference, since the answer comes after this callback has returned;
  // finish or close releases it. It is registered before the origin check so that a refusal can go
  // through finish like any other answer.
  pending_.emplace(id, Pending{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), local.method, local.path});
  if (refusedCallOrigin(local.path, origin, appOrigin_)) {
    finish(id, forbidden());
    return;
  }
  // The body stream belongs to WebKit's objects, so it is read here; it is
  // already in memory.
  local.body = readBody(request);

  auto self = shared_from_this();
  // The slow pool is used only when both it and the predicate were given and the predicate holds
  // for this path; otherwise the call goes to the ordinary pool.
  WorkerPool* pool = slowPool_ != nullptr && waitsLong_ && waitsLong_(local.path) ? slowPool_ : pool_;
  // The captured self keeps the server alive until the worker and the posted answer are done, even
  // if its owner has let go by then.
  bool queued = pool->post([self, id, local = std::move(local)] {
    app::LocalResponse response = page::answerGuarded(self->handler_, local);
    self->mainQueue_->post([self, id, response = std::move(response)] { self->finish(id, response); });
  });
  // When the pool takes no more work, no worker will ever answer, so the request is finished right
  // here.
  if (!queued) finish(id, page::internalError());
}

void SchemeServer::finish(std::uint64_t id, const app::LocalResponse& response) {
  auto it = pending_.find(id);
  // No entry means that close has already failed this request, so the late answer is dropped.
  if (it == pending_.end()) return;
  Pending done = std::move(it->second);
  pending_.erase(it);
  WebKitURISchemeRequest* request = done.request;

  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                        soup_status_get_phrase(static_cast<guint>(response.status)));
  // fetch() sees only what is in these headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      // WebKit takes the bare type apart from the headers: "text/html; charset=utf-8" gives
      // "text/html", and a value without a semicolon is used whole.
      std::string mime = value.substr(0, value.find(';'));
      webkit_uri_scheme_response_set_content_type(reply, mime.c_str());
    }
  }
  // The reply takes ownership of the headers, so they are not unreferenced here.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(request);
  if (answered_) answered_(done.method, done.path, response.status);
}

void SchemeServer::close() {
  // Set first, so that later requests are turned away by start. The map is emptied before WebKit
  // is called, so an answer arriving afterwards finds no entry.
  closed_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "shutting down");
    webkit_uri_scheme_request_finish_error(p.request, error);
    g_error_free(error);
    g_object_unref(p.request);
  }
}

}  // namespace orvane::shell
