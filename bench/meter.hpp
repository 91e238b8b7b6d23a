#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>

// Where the time went during one measurement: wall clock, this process's CPU
// (so a figure can show the load tool was not the bottleneck) and, when
// asked, the CPU of the process under test and its children.
namespace corvane::bench {

struct CpuSpan {
  double seconds = 0;
  double selfPercent = 0;
  double watchedPercent = -1;  // -1: nothing watched

  // " cpu=NN% gw_cpu=NN%", the tail of every result line.
  std::string text() const;
};

class CpuMeter {
 public:
  explicit CpuMeter(pid_t watched) : watched_(watched) {}

  void start();
  CpuSpan stop() const;

 private:
  pid_t watched_;
  std::chrono::steady_clock::time_point wallStart_{};
  double selfStart_ = 0;
  double watchedStart_ = 0;
};

// CPU seconds used so far by `root` and every live process below it, plus
// the children it has already reaped.
double treeCpuSeconds(pid_t root);

struct TreeMemory {
  long rssKiB = 0;  // VmRSS summed over the tree
  long pssKiB = 0;  // proportional share, so pages shared after fork count once
  int processes = 0;
};

TreeMemory treeMemory(pid_t root);

}  // namespace corvane::bench
