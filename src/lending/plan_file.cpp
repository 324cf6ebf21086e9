/*
 * Reads, checks and writes the plan's JSON. Reading goes from readBytes through parseInto to
 * settings, with faults kept as values until a public function words them; a version is a digest
 * of the file's bytes. An edit holds one lock across reading, comparing versions, changing and
 * saving, while plain reads take no lock and rely on the rename in savePlan to show them either
 * the old file or the new one whole.
 */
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
#include <tuple>
#include <vector>

#include "common/json_write.h"
#include "lending/zone.h"

namespace orvane::lending {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxPlanBytes = 64 * 1024;
// Another edit holds the lock for a few milliseconds; a holder stuck longer
// is said, not waited on for ever.
constexpr auto kLockWait = std::chrono::seconds(5);

// What is wrong, as a value; empty when nothing is.
using Problem = std::optional<PlanProblem>;

PlanProblem problem(PlanFault f, std::vector<std::string> values = {}, std::string file = "") {
  PlanProblem p;
  p.fault = f;
  p.values = std::move(values);
  p.file = std::move(file);
  return p;
}

// The system's failure on `path` (errno `err`).
PlanProblem systemProblem(const std::string& path, int err) {
  return problem(PlanFault::System, {std::strerror(err), std::to_string(err)}, path);
}

// A missing key gives the fallback, which the callers fill with the field's default. The range is
// checked in 64 bits before narrowing, so a large number is refused, not wrapped. 5.0 is a float
// to the parser and is refused too.
Result<int, PlanProblem> intIn(const Json& obj, const char* key, int fallback, int lo, int hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number_integer()) return problem(PlanFault::NotInteger, {key});
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return problem(PlanFault::OutOfRange, {key, std::to_string(lo), std::to_string(hi)});
  return static_cast<int>(v);
}

// Depends on the bytes alone, so a file rewritten with the same content keeps its version. The
// result is sixteen hex digits and cannot equal "none".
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
Result<std::optional<std::string>, PlanProblem> readBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return systemProblem(path, errno);
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return systemProblem(path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory stays bounded however long the file is; exactly 65536
    // bytes still pass.
    if (bytes.size() > kMaxPlanBytes) {
      ::close(fd);
      return problem(PlanFault::TooLarge, {}, path);
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// An exclusive lock on "<plan>.lock", released when it goes.
class PlanLock {
 public:
  static Result<PlanLock> take(const std::string& planPath, const PlanWords& words) {
    // A plan set before the first sign-in comes before the configuration
    // folder: it is made as the configuration makes it, for the user alone.
    const auto slash = planPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string folder = planPath.substr(0, slash);
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(sayProblem(systemProblem(folder, errno), words));
    }
    // The lock has a file of its own because savePlan renames a new file over the plan: a lock on
    // the plan itself would stay with the replaced one. The lock file is left in place.
    const std::string path = planPath + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(sayProblem(systemProblem(path, errno), words));
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    // Tried without blocking every 10 ms, because a blocking flock has no time limit; an
    // interrupted call is just tried again.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
        ::close(fd);
        return fail(words(PlanFault::Busy, {}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return PlanLock(fd);
  }
  // The source is left with -1, so one object alone closes the descriptor and the lock is not
  // dropped early.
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

namespace {

// Fills `s` key by key over its defaults and stops at the first fault, so after a failure `s` may
// be half filled and must not be used. Missing keys keep their defaults and unknown keys are
// ignored.
Problem parseInto(const std::string& text, PlanSettings& s) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return problem(PlanFault::NotObject);
  if (auto it = j.find("hours"); it != j.end()) {
    if (!it->is_array()) return problem(PlanFault::NotList, {"hours"});
    for (const auto& h : *it) {
      if (!h.is_string()) return problem(PlanFault::HoursNotText, {h.dump()});
      LendWindow w;
      if (auto fault = readWindow(h.get<std::string>(), w)) {
        PlanProblem p = problem(*fault);
        p.entry = h.dump();
        return p;
      }
      s.windows.push_back(w);
    }
  }
  if (auto it = j.find("zone"); it != j.end()) {
    if (!it->is_string()) return problem(PlanFault::NotText, {"zone"});
    s.zone = it->get<std::string>();
    if (!s.zone.empty() && !Zone::named(s.zone)) return problem(PlanFault::UnknownZone, {s.zone});
  }
  if (auto it = j.find("daily_tokens"); it != j.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return problem(PlanFault::NotCount, {"daily_tokens"});
    s.dailyTokens = it->get<std::int64_t>();
  }
  if (auto it = j.find("quota_guard"); it != j.end()) {
    if (!it->is_object()) return problem(PlanFault::NotSection, {"quota_guard"});
    // Each row ties a key to its limits and its field; the field's present value is the fallback.
    // With "minutes": 0 the range 1 to 1440 refuses it, and the problem names quota_guard as its
    // section.
    for (auto [key, lo, hi, into] : {std::tuple{"refusals", 0, 1000, &s.quotaRefusals},
                                     std::tuple{"minutes", 1, 1440, &s.quotaMinutes},
                                     std::tuple{"cooldown_minutes", 1, 10080, &s.cooldownMinutes}}) {
      auto v = intIn(*it, key, *into, lo, hi);
      if (!v) {
        PlanProblem p = v.error();
        p.section = "quota_guard";
        return p;
      }
      *into = *v;
    }
  }
  auto keep = intIn(j, "keep_days", s.keepDays, 0, 3650);
  if (!keep) return keep.error();
  s.keepDays = *keep;
  return std::nullopt;
}

// One read: the settings, or why not; the version either way ("none": no
// file, empty: no bytes to name).
Problem readInto(const std::string& path, PlanSettings& s, std::string& version) {
  auto read = readBytes(path);
  if (!read) return read.error();
  const std::optional<std::string>& bytes = *read;
  if (!bytes) {
    version = "none";
    return std::nullopt;
  }
  // Set before parsing, so a file that does not parse still has a version an edit can start from.
  version = digest(*bytes);
  auto p = parseInto(*bytes, s);
  if (p) p->file = path;
  return p;
}

}  // namespace

Result<PlanSettings> parsePlan(const std::string& text, const PlanWords& words) {
  PlanSettings s;
  if (auto p = parseInto(text, s)) return fail(sayProblem(*p, words));
  return s;
}

PlanRead readPlanAndVersion(const std::string& path) {
  PlanSettings s;
  std::string version;
  if (auto p = readInto(path, s, version)) return {std::move(*p), version};
  return {std::move(s), version};
}

Result<PlanFile> readPlanFile(const std::string& path, const PlanWords& words) {
  PlanSettings s;
  std::string version;
  if (auto p = readInto(path, s, version)) return fail(sayProblem(*p, words));
  return PlanFile{std::move(s), std::move(version)};
}

std::string planFileVersion(const std::string& path) {
  PlanSettings ignored;
  std::string version;
  (void)readInto(path, ignored, version);
  return version;
}

Result<PlanSettings> loadPlan(const std::string& path, const PlanWords& words) {
  auto f = readPlanFile(path, words);
  if (!f) return fail(f.error());
  return std::move(f->settings);
}

// The zone is written only when set, as leaving it out means the machine's. The same settings must
// give the same text: editPlanFile digests it again to name what was saved.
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

Result<void> savePlan(const std::string& path, const PlanSettings& s, const PlanWords& words) {
  std::string text = planJson(s) + "\n";
  // In the plan's own folder, since rename cannot cross file systems; the process id keeps two
  // programs apart.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sayProblem(systemProblem(tmp, errno), words));
  // The mode given to open counts only for a new file, so a leftover one is narrowed here.
  fchmod(fd, 0600);
  // Synced before the rename, so that after a crash the plan's name does not lead to unwritten
  // data.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(sayProblem(systemProblem(path, err), words));
  }
  return {};
}

Result<PlanFile> editPlanFile(const std::string& path, const std::optional<std::string>& baseVersion,
                              const PlanEdit& edit, const PlanWords& words) {
  // Held until return. `edit` runs under it, so it must be quick and must not edit the same plan
  // again: that inner call would wait five seconds and fail as Busy.
  auto lock = PlanLock::take(path, words);
  if (!lock) return fail(lock.error());
  auto read = readBytes(path);
  if (!read) return fail(sayProblem(read.error(), words));
  const std::optional<std::string>& bytes = *read;
  const std::string current = bytes ? digest(*bytes) : "none";
  if (baseVersion && *baseVersion != current) return fail(words(PlanFault::Stale, {}));
  PlanSettings base;
  if (bytes) {
    // A broken file is replaced by the edit only when the edit starts from
    // it knowingly (the page shows the file's error and its fields empty).
    PlanSettings parsed;
    // Parsed aside, so a half-filled result never reaches the edit. With a matching base version a
    // broken file leaves `base` at the defaults; without one the edit is refused.
    if (auto p = parseInto(*bytes, parsed); !p) base = std::move(parsed);
    else if (!baseVersion) {
      p->file = path;
      return fail(sayProblem(*p, words));
    }
  }
  auto edited = edit(std::move(base));
  if (!edited) return fail(edited.error());
  if (auto saved = savePlan(path, *edited, words); !saved) return fail(saved.error());
  // Must match the bytes savePlan writes, newline included, or the next edit from this version
  // would be refused as stale.
  std::string version = digest(planJson(*edited) + "\n");
  return PlanFile{std::move(*edited), std::move(version)};
}

}  // namespace orvane::lending
