#include "sim_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace orvane::testing {

pid_t startChild(std::vector<std::string> argv, std::string* firstLine) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // no orphaned helper when a test crashes
    dup2(fds[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  *firstLine = out.substr(0, out.find('\n'));
  return pid;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(20000);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

SimProcess::SimProcess(std::vector<std::string> args) {
  std::vector<std::string> argv{ORVANE_PYTHON, std::string(ORVANE_SIM_DIR) + "/sim.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  pid_ = startChild(std::move(argv), &line);
  if (std::sscanf(line.c_str(), "READY platform=%d provider=%d", &platformPort_, &providerPort_) != 2) {
    kill();
    throw std::runtime_error("simulator did not start: " + line);
  }
}

SimProcess::~SimProcess() { kill(); }

void SimProcess::kill() {
  stopChild(pid_);
  pid_ = -1;
}

std::string SimProcess::platformUrl() const { return "http://127.0.0.1:" + std::to_string(platformPort_); }
std::string SimProcess::providerUrl() const { return "http://127.0.0.1:" + std::to_string(providerPort_); }

namespace {

std::size_t collect(char* p, std::size_t size, std::size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(p, size * n);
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
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (body) {
    headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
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
