/*
 * Runs the simulator as a child process and talks HTTP to it through libcurl. The constructor
 * starts the script, waits for its first output line and reads two ports from it; the URLs are
 * built from those ports. GET and POST share one function, which reports a failed transfer as
 * status 0.
 */
#include "sim_process.h"
#include "wait_scale.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace orvane::testing {

std::string firstLine(ChildProcess& child) {
  // Bounds only a simulator that never starts: starting Python on a
  // loaded machine has taken over 20 s.
  child.waitFor([&] { return child.out().find('\n') != std::string::npos || child.exited(); }, std::chrono::seconds(90));
  auto out = child.out();
  // Without a newline find() gives npos and the whole text is returned, such as a partial line
  // from a child that ended early.
  return out.substr(0, out.find('\n'));
}

SimProcess::SimProcess(std::vector<std::string> args) {
  std::vector<std::string> argv{ORVANE_PYTHON, std::string(ORVANE_SIM_DIR) + "/sim.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Its stderr stays the test's: a traceback there explains a failure.
  child_ = std::make_unique<ChildProcess>(std::move(argv), ChildOptions().stderrToTest());
  std::string line = firstLine(*child_);
  // Both numbers must be read: "READY platform=8001 provider=8002" converts 2, while a line cut
  // off after 8001 converts 1 and throws.
  if (std::sscanf(line.c_str(), "READY platform=%d provider=%d", &platformPort_, &providerPort_) != 2) {
    // A constructor that throws does not get its destructor run, so the child is stopped here.
    kill();
    throw std::runtime_error("simulator did not start: " + line);
  }
}

SimProcess::~SimProcess() { kill(); }

void SimProcess::kill() {
  // child_ is empty after the first call, so the destructor's call after an explicit kill() does
  // nothing.
  if (child_) child_->stop();
  child_.reset();
}

std::string SimProcess::platformUrl() const { return "http://127.0.0.1:" + std::to_string(platformPort_); }
std::string SimProcess::providerUrl() const { return "http://127.0.0.1:" + std::to_string(providerPort_); }

namespace {

std::size_t collect(char* p, std::size_t size, std::size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(p, size * n);
  // Returning any count but the one offered would make libcurl abort the transfer.
  return size * n;
}

HttpReply perform(const std::string& url, const std::string* body, const std::string& contentType) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  if (!c) return reply;
  curl_slist* headers = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Longer than any wait a control call asks the simulator for (60 s at most).
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(scaledLimit(std::chrono::seconds(90)).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (body) {
    headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    reply.status = static_cast<int>(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return reply;
}

}  // namespace

HttpReply httpGet(const std::string& url) { return perform(url, nullptr, ""); }
HttpReply httpPost(const std::string& url, const std::string& body, const std::string& contentType) {
  return perform(url, &body, contentType);
}

}  // namespace orvane::testing
