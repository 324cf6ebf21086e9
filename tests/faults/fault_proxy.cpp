#include "fault_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "sim_process.h"

namespace orvane::testing {

FaultProxy::FaultProxy(const std::vector<std::pair<std::string, int>>& routes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{ORVANE_PYTHON, ORVANE_FAULT_PROXY};
  for (const auto& [name, port] : routes) {
    argv.push_back("--route");
    argv.push_back(name + "=127.0.0.1:" + std::to_string(port));
  }
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // no orphaned proxy when a test crashes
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
  // READY control=<port> name=<port> ...
  std::istringstream words(out.substr(0, out.find('\n')));
  std::string word;
  words >> word;
  if (word == "READY") {
    while (words >> word) {
      auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      int p = std::atoi(word.c_str() + eq + 1);
      if (word.compare(0, eq, "control") == 0) control_ = p;
      else ports_[word.substr(0, eq)] = p;
    }
  }
  if (control_ == 0 || ports_.size() != routes.size()) {
    stop();
    throw std::runtime_error("fault proxy did not start: " + out);
  }
}

FaultProxy::~FaultProxy() { stop(); }

void FaultProxy::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int FaultProxy::fault(const std::string& route, const std::string& kind, nlohmann::json extra) {
  extra["route"] = route;
  extra["kind"] = kind;
  auto r = httpPost("http://127.0.0.1:" + std::to_string(control_) + "/fault", extra.dump());
  if (r.status != 200) return -1;
  return nlohmann::json::parse(r.body).value("hit", -1);
}

void FaultProxy::clear(const std::string& route) {
  httpPost("http://127.0.0.1:" + std::to_string(control_) + "/clear", nlohmann::json{{"route", route}}.dump());
}

nlohmann::json FaultProxy::state(const std::string& route) {
  auto r = httpGet("http://127.0.0.1:" + std::to_string(control_) + "/state");
  if (r.status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(r.body)["routes"][route];
}

}  // namespace orvane::testing
