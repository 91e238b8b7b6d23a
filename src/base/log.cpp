#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace corvane::base {

std::string localTimeText(std::chrono::system_clock::time_point t, std::string_view between) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], clock[16];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(date);
  out += between;
  out += clock;
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void processLog(std::string_view text) {
  // The time is read before the lock, so a line may carry a slightly earlier
  // time than the line written just before it.
  std::string line = localTimeText(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  static std::mutex lock;
  std::lock_guard guard(lock);
  writeAll(STDERR_FILENO, line);
}

}  // namespace corvane::base
