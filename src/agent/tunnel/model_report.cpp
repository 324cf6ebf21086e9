/*
 * Fetches the provider's model list and passes the identifiers on in one "models_report" frame.
 * reportModels starts the GET with a ModelList as its sink; the sink gathers status and body, and
 * onDone posts report() to the connection's thread, where the body is parsed and the frame sent.
 * `done` gets its result from report(), from the send callback, or from a posted failure when the
 * request could not start.
 */
#include "agent/tunnel/model_report.h"

#include <nlohmann/json.hpp>

#include "agent/tunnel/frame.h"
#include "agent/tunnel/upstream_client.h"

namespace orvane::tunnel {
namespace {

using Done = std::function<void(Result<void>)>;

// The model identifiers in the provider's order, duplicates kept, empty ones
// skipped; fails when the body is not the expected JSON.
Result<std::vector<std::string>> parseModels(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    // The reader quotes what it last read of the reply, which may be a
    // credential the provider echoed: the log never gets that part.
    if (auto at = what.find("; last read:"); at != std::string::npos) what.erase(at);
    return fail(what);
  }
  std::vector<std::string> ids;
  // A null reply, like a missing or null "data" below, counts as an empty list, which report()
  // turns into success.
  if (doc.is_null()) return ids;
  if (!doc.is_object()) return fail("models: the reply is not a JSON object");
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return ids;
  if (!data->is_array()) return fail("models: \"data\" is not an array");
  std::size_t index = 0;
  for (const auto& entry : *data) {
    if (!entry.is_null()) {
      if (!entry.is_object()) return fail("models: entry " + std::to_string(index) + " of \"data\" is not an object");
      auto id = entry.find("id");
      if (id != entry.end() && !id->is_null()) {
        if (!id->is_string()) return fail("models: \"id\" of entry " + std::to_string(index) + " is not a string");
        if (!id->get_ref<const std::string&>().empty()) ids.push_back(id->get<std::string>());
      }
    }
    // Skipped entries are counted too, so an error names the position in the provider's array:
    // [null, 5] fails at entry 1.
    ++index;
  }
  return ids;
}

class ModelList final : public UpstreamSink, public std::enable_shared_from_this<ModelList> {
 public:
  ModelList(std::shared_ptr<Link> link, Done done) : link_(std::move(link)), done_(std::move(done)) {}

  void onHead(int status, HeaderList) override { status_ = status; }
  bool onData(const char* data, std::size_t n) override {
    body_.append(data, n);
    // Never pauses the client: the whole body is collected before parsing.
    return true;
  }
  void onDone(Result<void> outcome) override {
    // `self` keeps the sink alive until report() has run on the connection's thread.
    link_->post([self = shared_from_this(), outcome = std::move(outcome)] { self->report(outcome); });
  }

  // `outcome`: the provider client's, a failure when the exchange did not complete.
  void report(const Result<void>& outcome) {
    if (!outcome) return done_(outcome.context(""));
    // Without a head the status is still 0, which fails here as well.
    if (status_ != 200) return done_(fail("models status " + std::to_string(status_)));
    auto ids = parseModels(body_);
    if (!ids) return done_(fail(ids.error()));
    if (ids->empty()) return done_({});
    Frame f;
    f.T = "models_report";
    f.Models = std::move(*ids);
    // Captures a copy of the callback, not `this`, so the write may finish after the sink is gone.
    link_->send(encode(f), [done = done_](const boost::system::error_code& ec) {
      done(ec ? Result<void>(fail(ec.message())) : Result<void>());
    });
  }

 private:
  std::shared_ptr<Link> link_;
  Done done_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

void reportModels(std::shared_ptr<Link> link, const RelayEnv& env, Done done) {
  UpstreamRequest req;
  req.method = "GET";
  req.url = env.upstreamBase + "/api/paas/v4/models";
  req.headers = {{"Authorization", "Bearer " + env.officialKey}, {"Accept-Encoding", "identity"}};
  req.timeout = env.reportTimeout;
  // `done` is copied here because the failure branch below still needs it.
  auto list = std::make_shared<ModelList>(link, done);
  if (auto call = env.upstream->start(std::move(req), list); !call) {
    link->post([done = std::move(done), err = call.error()] { done(fail(err)); });
  }
}

}  // namespace orvane::tunnel
