/*
 * Reads and writes the plan's settings as JSON. loadPlan starts from the defaults, overrides them
 * with the keys present and stops at the first bad value with a message naming the file. savePlan
 * writes planJson's text to a temporary file and renames it into place, so a reader finds either
 * the old plan or the new one whole.
 */
#include "ledger/plan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json_write.h"

namespace orvane::ledger {
namespace {

using Json = nlohmann::json;

// An absent key gives the fallback. The value is read as 64 bits and checked against lo and hi
// before it is narrowed to int.
Result<int> intIn(const Json& obj, const char* key, int fallback, int lo, int hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number_integer()) return fail(std::string("\"") + key + "\" is not a whole number");
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi)
    return fail(std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(v);
}

}  // namespace

Result<PlanSettings> loadPlan(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file means defaults. Other failures are reported, so an unreadable plan is
    // not taken for one with everything off.
    if (errno == ENOENT) return PlanSettings{};
    return fail(path + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off by the last argument, a syntax error comes back as a discarded
  // value, tested next.
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(path + ": not a JSON object");
  PlanSettings s;
  if (auto it = j.find("hours"); it != j.end()) {
    if (!it->is_array()) return fail(path + ": \"hours\" is not a list");
    for (const auto& h : *it) {
      LendWindow w;
      if (!h.is_string() || !parseWindow(h.get<std::string>(), w))
        return fail(path + ": \"hours\" holds " + h.dump() + ", not HH:MM-HH:MM");
      s.windows.push_back(w);
    }
  }
  if (auto it = j.find("daily_tokens"); it != j.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
      return fail(path + ": \"daily_tokens\" is not a whole number of tokens");
    s.dailyTokens = it->get<std::int64_t>();
  }
  if (auto it = j.find("quota_guard"); it != j.end()) {
    if (!it->is_object()) return fail(path + ": \"quota_guard\" is not an object");
    auto n = intIn(*it, "refusals", s.quotaRefusals, 0, 1000);
    auto m = intIn(*it, "minutes", s.quotaMinutes, 1, 1440);
    auto c = intIn(*it, "cooldown_minutes", s.cooldownMinutes, 1, 10080);
    for (auto* r : {&n, &m, &c}) {
      if (!*r) return r->context(path + ": quota_guard: ");
    }
    s.quotaRefusals = *n;
    s.quotaMinutes = *m;
    s.cooldownMinutes = *c;
  }
  auto keep = intIn(j, "keep_days", s.keepDays, 0, 3650);
  if (!keep) return keep.context(path + ": ");
  s.keepDays = *keep;
  return s;
}

// Writes every key, defaults included. A window entered as 22:00-24:00 is held as 1320 to 0 and
// comes out as 22:00-00:00, which parses to the same window.
std::string planJson(const PlanSettings& s) {
  json::Writer w;
  w.beginObject().key("hours").beginArray();
  for (const auto& win : s.windows) w.string(windowText(win));
  w.endArray().key("daily_tokens").number(s.dailyTokens);
  w.key("quota_guard").beginObject();
  w.key("refusals").number(s.quotaRefusals).key("minutes").number(s.quotaMinutes);
  w.key("cooldown_minutes").number(s.cooldownMinutes).endObject();
  w.key("keep_days").number(s.keepDays).endObject();
  return w.take();
}

Result<void> savePlan(const std::string& path, const PlanSettings& s) {
  std::string text = planJson(s) + "\n";
  // Beside the target, so the rename stays within one file system; the process id keeps two
  // programs from sharing a temporary file.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC reuses a file left there
  // by an earlier run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(tmp + ": " + std::strerror(errno));
  // The mode given to open applies only to a file it creates; this covers one that was already
  // there.
  fchmod(fd, 0600);
  // Flushed before the rename, so the new name does not reach the disk ahead of its contents.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Kept before close and unlink, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace orvane::ledger
