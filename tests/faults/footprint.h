// What a process holds right now: open descriptors, threads and heap in use,
// for checks that repeated work returns to where it started.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace orvane::testing {

// The sanitizers keep their own heap: mallinfo2 says nothing there, and their
// own checks (leaks, races) take over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kHeapMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kHeapMeasurable = false;
#else
inline constexpr bool kHeapMeasurable = true;
#endif
#else
inline constexpr bool kHeapMeasurable = true;
#endif

struct Footprint {
  int fds = 0;
  int threads = 0;
  std::int64_t heapBytes = 0;  // malloc'd and not freed
  std::int64_t rssBytes = 0;

  static Footprint now() {
    Footprint f;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ++f.fds;
    --f.fds;  // the directory iterator's own descriptor
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ++f.threads;
    struct mallinfo2 mi = mallinfo2();
    f.heapBytes = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    f.rssBytes = static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
    return f;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Footprint& f) {
  return os << f.fds << " fds, " << f.threads << " threads, heap " << f.heapBytes / 1024 << " KiB, rss "
            << f.rssBytes / 1024 << " KiB";
}

}  // namespace orvane::testing
