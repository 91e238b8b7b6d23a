/*
 * Measures CPU time and memory through getrusage and Linux /proc. processTree scans every numeric
 * /proc entry to map parents to children, then walks down from a root. treeCpuSeconds sums CPU
 * over that tree, and treeMemory sums resident and proportional memory over it. In start, CpuMeter
 * records wall clock, its own CPU and, if the watched pid is above zero, the tree's CPU. stop
 * turns the differences into percentages of wall time, so start must be called first.
 */
#include "meter.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace corvane::bench {

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ProcStat {
  pid_t parent = 0;
  double cpuSeconds = 0;  // own time and that of reaped children
};

// /proc/<pid>/stat; the command name may hold blanks and parentheses, so
// the fields are counted from the last ')'.
bool readStat(pid_t pid, ProcStat& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  // Skips the ')' and the blank after it: for "42 (a b) S 1 ...", the fields start at "S".
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> field;
  for (std::string f; fields >> f && field.size() < 15;) field.push_back(f);
  if (field.size() < 15) return false;
  // field[0] is the state (stat field 3): field[i] is stat field i + 3.
  out.parent = static_cast<pid_t>(std::stol(field[1]));
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double ticks = 0;
  // Ticks are converted with the system clock rate; at 100 ticks per second, 250 ticks sum to 2.5
  // s.
  for (int i = 11; i <= 14; ++i) ticks += std::stod(field[i]);  // utime stime cutime cstime
  out.cpuSeconds = ticks / tick;
  return true;
}

std::vector<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat stat;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process that exits between the listing and this read is left out.
    if (readStat(pid, stat)) children.emplace(stat.parent, pid);
  }
  std::vector<pid_t> tree{root};
  // Indexed rather than iterated, because push_back may reallocate. Each pid appended is visited
  // in turn, which gives a breadth-first walk.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

long fieldKiB(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    // For "VmRSS:    1234 kB", std::stol skips the blanks and stops at " kB", giving 1234. A
    // missing file or field gives 0.
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return 0;
}

std::string percent(double share) {
  char text[32];
  // Rounds to a whole number: 37.6 becomes "38%".
  std::snprintf(text, sizeof text, "%.0f%%", share);
  return text;
}

}  // namespace

std::string CpuSpan::text() const {
  std::string out = " cpu=" + percent(selfPercent);
  if (watchedPercent >= 0) out += " gw_cpu=" + percent(watchedPercent);
  return out;
}

void CpuMeter::start() {
  // The /proc scan runs before the self and wall readings, so its cost falls outside the span;
  // stop reads wall and self before its own scan for the same reason.
  if (watched_ > 0) watchedStart_ = treeCpuSeconds(watched_);
  selfStart_ = selfCpuSeconds();
  wallStart_ = std::chrono::steady_clock::now();
}

CpuSpan CpuMeter::stop() const {
  CpuSpan span;
  span.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
  // Can exceed 100 when several threads ran: 10 s of CPU over 5 s of wall is 200%.
  span.selfPercent = 100 * (selfCpuSeconds() - selfStart_) / span.seconds;
  if (watched_ > 0) {
    span.watchedPercent = 100 * (treeCpuSeconds(watched_) - watchedStart_) / span.seconds;
  }
  return span;
}

double treeCpuSeconds(pid_t root) {
  double total = 0;
  for (const pid_t pid : processTree(root)) {
    ProcStat stat;
    if (readStat(pid, stat)) total += stat.cpuSeconds;
  }
  return total;
}

TreeMemory treeMemory(pid_t root) {
  TreeMemory memory;
  for (const pid_t pid : processTree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // A process that has gone since the scan adds nothing and is not counted.
    if (!std::filesystem::exists(dir)) continue;
    memory.rssKiB += fieldKiB(dir + "/status", "VmRSS:");
    memory.pssKiB += fieldKiB(dir + "/smaps_rollup", "Pss:");
    ++memory.processes;
  }
  return memory;
}

}  // namespace corvane::bench
