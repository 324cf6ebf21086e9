/*
 * Keeps the agent's status under mu and passes the change callback a snapshot taken under that
 * lock; counting a request updates the status without a callback.
 */
#include <ctime>

#include "agent/agent.h"
#include "agent/agent_impl.h"

namespace orvane::agent {

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // Dropping the sign first keeps it out of the minutes: an offset of -12600 gives "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

void Agent::Impl::setStatus(bool online, std::string detail, tunnel::Offline why) {
  agent::Status copy;
  {
    std::lock_guard<std::mutex> lock(mu);
    status.Online = online;
    status.Detail = std::move(detail);
    status.Why = online ? tunnel::Offline{} : std::move(why);
    if (online) {
      status.Since = rfc3339Now();
      status.LastErr.clear();
    } else {
      status.LastErr = status.Detail;
    }
    copy = status;
  }
  // Called after mu is released: the mutex is not recursive, so a callback that asks for Status()
  // would deadlock under it.
  notify(copy);
}

void Agent::Impl::incReq() {
  std::lock_guard<std::mutex> lock(mu);
  ++status.ReqHandled;
}

void Agent::Impl::notify(const agent::Status& copy) {
  if (onChange) onChange(copy);
}

}  // namespace orvane::agent
