/*
 * Paces the reconnect loop: a connection end is first checked for a rejected token; otherwise a
 * jittered wait is drawn from the current delay, which then doubles up to the cap.
 */
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/agent.h"
#include "agent/agent_impl.h"

namespace orvane::agent {

std::int64_t randN(std::int64_t n) {
  if (n <= 0) return 0;
  unsigned char b[8];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes after the bytes already read.
    ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    got += static_cast<std::size_t>(r);
  }
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<std::int64_t>(v % static_cast<std::uint64_t>(n));
}

std::chrono::nanoseconds reconnectWait(std::chrono::nanoseconds delay, std::chrono::nanoseconds maxDelay,
                                       const std::function<std::int64_t(std::int64_t)>& rand) {
  // With a delay of 1 s, randN adds less than 500 ms; once the delay equals maxDelay, the cap
  // cancels the jitter.
  std::int64_t half = delay.count() / 2;
  std::int64_t jitter = rand ? rand(half) : randN(half);
  return std::min(delay + std::chrono::nanoseconds(jitter), maxDelay);
}

std::chrono::nanoseconds nextDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds maxDelay) {
  return std::min(delay * 2, maxDelay);
}

bool isInvalidTokenErr(const tunnel::EndReason& reason) {
  if (!reason.close) return false;
  // Code 4001 suffices; under other codes the reason text decides, ignoring ASCII case.
  if (reason.close->code == 4001) return true;
  std::string lower = reason.close->reason;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower.find("invalid_agent_token") != std::string::npos;
}

}  // namespace orvane::agent
