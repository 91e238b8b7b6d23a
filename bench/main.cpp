// corvane_load: the benchmark's load tool. One program, three roles, so the
// backend, the WebSocket viewer and the direct-TCP baseline viewer share
// every setting but the path between them.

#include "backend.hpp"
#include "meter.hpp"
#include "options.hpp"
#include "viewer.hpp"

#include <asio.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace corvane::bench;

// Printed after the error text whenever run or a role throws std::invalid_argument, which includes
// a std::stol or std::stoul that finds no number.
constexpr const char* kUsage = R"(usage:
  corvane_load backend --mode flood|sink|echo [--bytes N] [--greeting N] [--threads N] [--listen HOST:PORT]
  corvane_load ws  TEST --connect HOST:PORT (--target HOST:PORT --key KEY --suffix SUFFIX | --path PATH) [options]
  corvane_load tcp TEST --connect HOST:PORT [options]
      TEST: down | up | rtt | open | hold
      options: --bytes N --frame N --count N --size N --parallel N --threads N --seconds N
               --greeting N --inflight N --watch PID --timeout SECONDS
  corvane_load mem --pid PID     resident memory of a process and its children
  corvane_load port              a free TCP port on 127.0.0.1
)";

int freePort() {
  asio::io_context context;
  // Binding port 0 makes the system pick a free port; the acceptor closes when the function
  // returns, which releases the printed port.
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << acceptor.local_endpoint().port() << std::endl;
  return 0;
}

int memory(const Options& options) {
  const TreeMemory memory = treeMemory(static_cast<pid_t>(std::stol(options.required("pid"))));
  // processTree always includes the root, and treeMemory counts only directories that exist, so
  // zero means no process of the tree was found.
  if (memory.processes == 0) throw std::invalid_argument("no such process");
  std::cout << "rss_kib=" << memory.rssKiB << " pss_kib=" << memory.pssKiB
            << " processes=" << memory.processes << std::endl;
  return 0;
}

int run(const std::vector<std::string>& words) {
  if (words.empty()) throw std::invalid_argument("a role is required");
  const std::string& role = words[0];
  if (role == "port") return freePort();
  if (role == "backend") return runBackend(Options({words.begin() + 1, words.end()}));
  if (role == "mem") return memory(Options({words.begin() + 1, words.end()}));
  // A ws or tcp role with no test word falls through to the unknown-role error.
  if ((role == "ws" || role == "tcp") && words.size() >= 2) {
    return runViewer(role == "ws", words[1], Options({words.begin() + 2, words.end()}));
  }
  throw std::invalid_argument("unknown role " + role);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Exit codes are 2 with the usage text for bad arguments and 1 for any other failure; the
    // viewer's watchdog uses 3.
    return run({argv + 1, argv + argc});
  } catch (const std::invalid_argument& e) {
    std::cerr << "corvane_load: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "corvane_load: " << e.what() << std::endl;
    return 1;
  }
}
