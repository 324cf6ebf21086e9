#include "lending/plan_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_write.h"
#include "lending/zone.h"

namespace orvane::lending {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxPlanBytes = 64 * 1024;
// Another edit holds the lock for a few milliseconds; a holder stuck longer
// is said, not waited on for ever.
constexpr auto kLockWait = std::chrono::seconds(5);

Result<int> intIn(const Json& obj, const char* key, int fallback, int lo, int hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number_integer()) return fail(std::string("\"") + key + "\" 不是整数");
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi)
    return fail(std::string("\"") + key + "\" 应在 " + std::to_string(lo) + " 到 " + std::to_string(hi) + " 之间");
  return static_cast<int>(v);
}

std::string digest(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>> readBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(path + ": " + std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxPlanBytes) {
      ::close(fd);
      return fail(path + ": 文件过大，不像出租计划");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// An exclusive lock on "<plan>.lock", released when it goes.
class PlanLock {
 public:
  static Result<PlanLock> take(const std::string& planPath) {
    // A plan set before the first sign-in comes before the configuration
    // folder: it is made as the configuration makes it, for the user alone.
    const auto slash = planPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string folder = planPath.substr(0, slash);
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder + ": " + std::strerror(errno));
    }
    const std::string path = planPath + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
        ::close(fd);
        return fail("出租计划正被另一个程序修改，请稍后再试");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return PlanLock(fd);
  }
  PlanLock(PlanLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PlanLock& operator=(PlanLock&&) = delete;
  ~PlanLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit PlanLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

Result<PlanSettings> parsePlan(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("不是 JSON 对象");
  PlanSettings s;
  if (auto it = j.find("hours"); it != j.end()) {
    if (!it->is_array()) return fail("\"hours\" 不是列表");
    for (const auto& h : *it) {
      if (!h.is_string()) return fail("\"hours\" 中有 " + h.dump() + "，应为 HH:MM-HH:MM");
      auto w = parseWindow(h.get<std::string>());
      if (!w) return fail("\"hours\" 中的 " + h.dump() + "：" + w.error());
      s.windows.push_back(*w);
    }
  }
  if (auto it = j.find("zone"); it != j.end()) {
    if (!it->is_string()) return fail("\"zone\" 不是文字");
    s.zone = it->get<std::string>();
    if (!s.zone.empty()) {
      if (auto z = Zone::named(s.zone); !z) return fail(z.error());
    }
  }
  if (auto it = j.find("daily_tokens"); it != j.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return fail("\"daily_tokens\" 不是不小于 0 的整数");
    s.dailyTokens = it->get<std::int64_t>();
  }
  if (auto it = j.find("quota_guard"); it != j.end()) {
    if (!it->is_object()) return fail("\"quota_guard\" 不是对象");
    auto n = intIn(*it, "refusals", s.quotaRefusals, 0, 1000);
    auto m = intIn(*it, "minutes", s.quotaMinutes, 1, 1440);
    auto c = intIn(*it, "cooldown_minutes", s.cooldownMinutes, 1, 10080);
    for (auto* r : {&n, &m, &c}) {
      if (!*r) return r->context("quota_guard: ");
    }
    s.quotaRefusals = *n;
    s.quotaMinutes = *m;
    s.cooldownMinutes = *c;
  }
  auto keep = intIn(j, "keep_days", s.keepDays, 0, 3650);
  if (!keep) return fail(keep.error());
  s.keepDays = *keep;
  return s;
}

PlanRead readPlanAndVersion(const std::string& path) {
  auto bytes = readBytes(path);
  if (!bytes) return {fail(bytes.error()), ""};
  if (!*bytes) return {PlanSettings{}, "none"};
  auto s = parsePlan(**bytes);
  if (!s) return {s.context(path + ": "), digest(**bytes)};
  return {std::move(*s), digest(**bytes)};
}

Result<PlanFile> readPlanFile(const std::string& path) {
  PlanRead r = readPlanAndVersion(path);
  if (!r.settings) return fail(r.settings.error());
  return PlanFile{std::move(*r.settings), std::move(r.version)};
}

std::string planFileVersion(const std::string& path) { return readPlanAndVersion(path).version; }

Result<PlanSettings> loadPlan(const std::string& path) {
  auto f = readPlanFile(path);
  if (!f) return fail(f.error());
  return std::move(f->settings);
}

std::string planJson(const PlanSettings& s) {
  json::Writer w;
  w.beginObject().key("hours").beginArray();
  for (const auto& win : s.windows) w.string(windowText(win));
  w.endArray();
  if (!s.zone.empty()) w.key("zone").string(s.zone);
  w.key("daily_tokens").number(s.dailyTokens);
  w.key("quota_guard").beginObject();
  w.key("refusals").number(s.quotaRefusals).key("minutes").number(s.quotaMinutes);
  w.key("cooldown_minutes").number(s.cooldownMinutes).endObject();
  w.key("keep_days").number(s.keepDays).endObject();
  return w.take();
}

Result<void> savePlan(const std::string& path, const PlanSettings& s) {
  std::string text = planJson(s) + "\n";
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(tmp + ": " + std::strerror(errno));
  fchmod(fd, 0600);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(path + ": " + std::strerror(err));
  }
  return {};
}

Result<PlanFile> editPlanFile(const std::string& path, const std::optional<std::string>& baseVersion,
                              const PlanEdit& edit) {
  auto lock = PlanLock::take(path);
  if (!lock) return fail(lock.error());
  auto bytes = readBytes(path);
  if (!bytes) return fail(bytes.error());
  const std::string current = *bytes ? digest(**bytes) : "none";
  if (baseVersion && *baseVersion != current) return fail(kStalePlan);
  PlanSettings base;
  if (*bytes) {
    // A broken file is replaced by the edit only when the edit starts from
    // it knowingly (the page shows the file's error and its fields empty).
    auto parsed = parsePlan(**bytes);
    if (parsed) base = std::move(*parsed);
    else if (!baseVersion) return parsed.context(path + ": ");
  }
  auto edited = edit(std::move(base));
  if (!edited) return fail(edited.error());
  if (auto saved = savePlan(path, *edited); !saved) return fail(saved.error());
  std::string version = digest(planJson(*edited) + "\n");
  return PlanFile{std::move(*edited), std::move(version)};
}

}  // namespace orvane::lending
