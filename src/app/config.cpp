/*
 * Keeps the account settings in one small JSON file: finds its path, reads and decodes it, and
 * writes it back whole. Reads pass through one field-by-field decoder, whose result a strict
 * caller drops on any error and a tolerant caller keeps. Every save builds the complete text and
 * swaps a finished file into place. A recursive mutex covers file access, and a second one guards
 * only the path override; the second may be taken while the first is held, not the reverse.
 */
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/json_read.h"
#include "app/text_trim.h"
#include "common/json_write.h"
#include "orvane/settings.h"

namespace orvane::app {
namespace {

constexpr const char* kFolder = ".tandemix";
constexpr const char* kFile = "desktop.json";

// Recursive because migrateLegacyServerFile and storeProviderKey hold it while calling LoadConfig
// and SaveConfig, which lock it again; a plain mutex would deadlock there.
std::recursive_mutex& configMutex() {
  static std::recursive_mutex mu;
  return mu;
}

std::mutex& pathMutex() {
  static std::mutex mu;
  return mu;
}

// Hands out a reference, so read or assign it only with pathMutex held.
std::string& pathOverride() {
  static std::string path;
  return path;
}

// Works on the text alone: "a/b.json" gives "a", "/b.json" gives "/" and a bare "b.json" gives
// ".", so a name can always be appended after a slash.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Takes the error number as an argument so that a caller can save errno before clean-up calls
// overwrite it.
Failure sysError(const char* op, const std::string& path, int err) {
  return fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Creates `dir` and any missing parents with `mode`; an existing folder is
// left as it is.
Result<void> makeDirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  // Trailing slashes are skipped before the parent is cut off: "/a/b//" recurses into "/a". The
  // recursion ends at an existing folder, at the root or at a relative name without a parent.
  auto slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto made = makeDirs(dir.substr(0, slash), mode); !made) return made;
  }
  // EEXIST counts as success, since another process may make the folder between the stat above and
  // this call.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // One write may take only part of the data, so the loop drops what was taken and goes on with
    // the rest.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

// Fills `out` with every field that decodes; fails with the first problem.
Result<void> decodeInto(std::string_view content, Config& out) {
  auto v = jsonread::parse(content, false);
  if (!v) return fail(v.error());
  // A file holding just null decodes without error and leaves the fields as they were.
  if (v->is_null()) return {};
  if (!v->is_object()) return fail(std::string("json: cannot decode ") + jsonread::kindName(*v) + " into the configuration");
  const std::array<std::pair<const char*, std::string*>, 4> fields{{
      {"server", &out.Server},
      {"agent_token", &out.AgentToken},
      {"official_key", &out.OfficialKey},
      {"username", &out.Username},
  }};
  // Starts as success and keeps only the first type error, while the loop goes on filling later
  // fields. With {"server": 5, "username": "ann"} the call fails over server, yet Username is
  // "ann": decodeConfig drops it, decodeConfigAsRead returns it.
  Result<void> first;
  for (const auto& [key, value] : v->items()) {
    for (const auto& [name, field] : fields) {
      if (!jsonread::keyMatches(key, name)) continue;
      if (value.is_string()) {
        *field = value.get<std::string>();
      } else if (!value.is_null() && first) {
        first = fail(jsonread::typeError(value, name, "string"));
      }
      break;
    }
  }
  return first;
}

}  // namespace

std::unique_lock<std::recursive_mutex> lockConfig() { return std::unique_lock<std::recursive_mutex>(configMutex()); }

void setConfigPath(std::string path) {
  std::lock_guard<std::mutex> lock(pathMutex());
  pathOverride() = std::move(path);
}

std::string configPath() {
  {
    std::lock_guard<std::mutex> lock(pathMutex());
    if (!pathOverride().empty()) return pathOverride();
  }
  const char* home = std::getenv("HOME");
  std::string base = (home && *home) ? std::string(home) + "/" : std::string();
  return base + kFolder + "/" + kFile;
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "{\n";
  const std::array<std::pair<const char*, const std::string*>, 4> members{{
      {"server", &cfg.Server},
      {"agent_token", &cfg.AgentToken},
      {"official_key", &cfg.OfficialKey},
      {"username", &cfg.Username},
  }};
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    json::appendString(out, members[i].first);
    out += ": ";
    json::appendString(out, *members[i].second);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Result<Config> decodeConfig(std::string_view content) {
  Config cfg;
  if (auto decoded = decodeInto(content, cfg); !decoded) return fail(decoded.error());
  return cfg;
}

Config decodeConfigAsRead(std::string_view content) {
  Config cfg;
  (void)decodeInto(content, cfg);
  return cfg;
}

// A missing file is an error here as well, not an empty configuration.
Result<Config> LoadConfig() {
  auto lock = lockConfig();
  auto content = readWhole(configPath());
  if (!content) return fail(content.error());
  return decodeConfig(*content);
}

Config LoadConfigAsRead() {
  auto lock = lockConfig();
  auto content = readWhole(configPath());
  return content ? decodeConfigAsRead(*content) : Config{};
}

// Saves through a temporary file in the same folder that is flushed to disk
// and renamed over the old file, so that a crash or a full disk mid-save
// leaves either the old or the new file, never a cut one.
Result<void> SaveConfig(const Config& cfg) {
  auto lock = lockConfig();
  std::string path = configPath();
  // The mode applies only to folders created now; existing ones keep theirs.
  if (auto made = makeDirs(folderOf(path), 0700); !made) return made;

  // A configuration that is a symbolic link stays one: the file it points to
  // is replaced.
  std::string target = path;
  struct stat lst{};
  // Renaming onto the link's own name would replace the link, so its final target is looked up
  // first and the temporary file goes beside that target, where rename stays within one folder.
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) target = resolved;
  }
  struct stat st{};
  bool exists = stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return sysError("open", path, EISDIR);

  std::string tmp = folderOf(target) + "/." + kFile + ".tmp-XXXXXX";
  // Errors name the configuration file: the temporary file is ours alone.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  // Usable only while fd is open. The argument is built before the body runs, so its errno is read
  // before close and unlink can change it.
  auto discard = [&](Result<void> why) {
    close(fd);
    unlink(tmp.c_str());
    return why;
  };
  // mkostemp creates the file with mode 0600, which a first save keeps. Otherwise the old
  // permissions are copied before any content is written: 0100640 & 07777 gives 0640.
  if (exists && fchmod(fd, st.st_mode & 07777) != 0) return discard(sysError("chmod", path, errno));
  if (auto written = writeAll(fd, encodeConfig(cfg), path); !written) return discard(written);
  // Must come before the rename, or a crash could leave the new name on content that never reached
  // the disk.
  if (fsync(fd) != 0) return discard(sysError("sync", path, errno));
  // discard is not used from here on, because it would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return sysError("close", path, e);
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return sysError("rename", path, e);
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

// Replaces the whole server value, not just the part that matched.
bool migrateLegacyServer(Config& cfg, std::string_view legacyDomain, std::string_view defaultServer) {
  if (legacyDomain.empty() || cfg.Server.find(legacyDomain) == std::string::npos) return false;
  cfg.Server = defaultServer;
  return true;
}

void migrateLegacyServerFile(std::string_view legacyDomain, std::string_view defaultServer) {
  // Held from load to save, so a key stored by another thread in between is not overwritten with
  // the older copy.
  auto lock = lockConfig();
  auto cfg = LoadConfig();
  if (cfg && migrateLegacyServer(*cfg, legacyDomain, defaultServer)) (void)SaveConfig(*cfg);
}

namespace {

// A control character (C0, DEL or C1) left inside a key could never go out in
// a request header; finding it at save beats a refusal at the first request.
bool holdsControlCharacter(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F, encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < key.size()) {
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

Result<Config> storeProviderKey(const std::string& rawKey) {
  // Trimming comes first, so a line feed pasted after the key is dropped while one in the middle
  // is refused below.
  std::string key = trimUnicodeSpace(rawKey);
  if (key.empty()) return fail(std::string("请粘贴官方 key（在智谱开放平台 ") + settings::kProviderConsole + " 控制台创建）");
  if (holdsControlCharacter(key)) return fail(kKeyControlMessage);
  auto lock = lockConfig();
  auto loaded = LoadConfig();
  // An unreadable file and an empty token get the same answer, and nothing is written in either
  // case.
  if (!loaded || loaded->AgentToken.empty()) return fail("请先完成登录");
  Config cfg = *loaded;
  cfg.OfficialKey = key;
  if (auto saved = SaveConfig(cfg); !saved) return fail(saved.error());
  return cfg;
}

}  // namespace orvane::app
