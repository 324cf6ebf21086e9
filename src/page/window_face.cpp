#include "page/window_face.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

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

// Replaces the trace file's content with `line`; never follows a link placed
// at the path and never waits: a FIFO or device planted there is left alone
// (only a regular file is written). Drops the line on any failure.
void writeTrace(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
  }
  close(fd);
}

}  // namespace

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
