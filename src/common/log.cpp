/*
 * Builds each log line in full, then writes and flushes it to standard error under one
 * process-wide lock.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::log {

void line(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp);
  out.append(message);
  out.push_back('\n');
  // Locking only around the write keeps lines whole while threads format their own text in
  // parallel.
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void agent(std::string_view message) {
  std::string text = "[agent] ";
  text.append(message);
  line(text);
}

}  // namespace orvane::log
