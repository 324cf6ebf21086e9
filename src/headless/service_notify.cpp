/*
 * Sends state assignments to the service manager as single datagrams on a Unix socket. The address
 * is read from the environment, checked and turned into a socket address. Each send opens and
 * closes its own socket, so calls share no state.
 */
#include "headless/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "headless/cli_text.h"

namespace orvane::headless {
namespace {

// A status text is one assignment: a line break inside would start another.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return out;
}

}  // namespace

Result<void> notifyServiceAt(std::string_view address, std::string_view assignments) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@'))
    return fail("the notify socket \"" + std::string(address) + "\" is neither a path nor an abstract name");
  // A name that fills sun_path exactly is let through; a shorter path is ended by the zeroed
  // struct.
  if (address.size() > sizeof to.sun_path) return fail("the notify socket's name is too long");
  std::memcpy(to.sun_path, address.data(), address.size());
  // An abstract name starts with a NUL and is exactly as long as given.
  if (to.sun_path[0] == '@') to.sun_path[0] = '\0';
  // Counts only the bytes given, since trailing zeros would become part of an abstract name: "@ab"
  // adds 3 to the offset.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("cannot open a socket: ") + std::strerror(errno));
  // With MSG_DONTWAIT a full queue makes the send fail at once instead of blocking.
  ssize_t sent = sendto(fd, assignments.data(), assignments.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&to), length);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (sent < 0) return fail("cannot notify " + std::string(address) + ": " + std::strerror(err));
  return {};
}

void notifyService(std::string_view assignments) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (!address || !*address) return;
  if (auto sent = notifyServiceAt(address, assignments); !sent)
    std::fprintf(stderr, "orvane-relay: %s\n", say(Msg::RelayServiceManager, {sent.error()}).c_str());
}

std::string serviceStatus(std::string_view line) { return "STATUS=" + oneLine(line); }

}  // namespace orvane::headless
