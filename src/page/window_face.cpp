#include "page/window_face.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/config.h"
#include "page/call_router.h"

namespace orvane::page {
namespace {

std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A folder the trace may go in: a real folder (not a link), the user's own,
// that no one else may write to.
bool ownPrivateFolder(int dir) {
  struct stat st {};
  return fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Replaces the trace file's content with `line`; never follows a link placed
// at the path or its folder and never waits: a FIFO or device planted there
// is left alone (only a regular file of the user's is written). Drops the
// line on any failure.
void writeTrace(const std::string& path, const std::string& line) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  int fd = -1;
  if (ownPrivateFolder(dir)) {
    fd = openat(dir, path.c_str() + slash + 1, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                0600);
  }
  close(dir);
  if (fd < 0) return;
  struct stat st {};
  // A file left by an earlier version may be readable by others: it is
  // made the user's alone before anything is written to it.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && fchmod(fd, 0600) == 0 &&
      ftruncate(fd, 0) == 0) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
  }
  close(fd);
}

}  // namespace

std::string defaultTracePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime && runtime[0] == '/' ? std::filesystem::path(runtime)
                                                              : std::filesystem::path(app::configPath()).parent_path();
  return (folder / "orvane-bootdiag.log").string();
}

app::LocalHandler ipcHandler(app::App& app, app::LocalHandler next) {
  return [&app, next = std::move(next)](const app::LocalRequest& req) -> app::LocalResponse {
    if (!isCall(req.path)) return next(req);
    return answerCall(app, Face::Window, req);
  };
}

app::LocalHandler traceHandler(app::LocalHandler next, std::string tracePath) {
  return [next = std::move(next), tracePath = std::move(tracePath)](const app::LocalRequest& req) {
    writeTrace(tracePath, clockNow() + " " + req.method + " " + req.path + "\n");
    if (req.path.size() > 10 && req.path.compare(0, 10, "/bootdiag/") == 0) {
      writeTrace(tracePath, clockNow() + " " + req.path + "\n");
    }
    return next(req);
  };
}

app::LocalHandler makeMiddleware(app::App& app, app::LocalHandler next, std::string tracePath) {
  return ipcHandler(app, traceHandler(std::move(next), std::move(tracePath)));
}

}  // namespace orvane::page
