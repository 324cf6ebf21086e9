/*
 * Lifts the process's soft RLIMIT_NOFILE to its hard limit, which needs no extra privilege.
 */
#include "common/fd_limit.h"

#include <sys/resource.h>

namespace orvane {

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace orvane
