#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "base/format.hpp"

namespace wendle {

namespace base = corvane::base;

// Level bits. Only these two bits are ever tested; other bits are ignored.
inline constexpr std::uint32_t InfoFlag = 1;   // lets Infof and Info out
inline constexpr std::uint32_t DebugFlag = 2;  // lets Debugf out
// Named levels.
inline constexpr std::uint32_t InfoLevel = InfoFlag;
inline constexpr std::uint32_t DebugLevel = InfoFlag | DebugFlag;

// An outside logger that a program embedding the relay may supply. It is
// called from several coroutines and threads at once, without a lock, and
// must allow that. It only ever receives the format "[wendle] %v" with the
// finished message as the one value.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view format, std::span<const base::Value> values) = 0;
  virtual void Infof(std::string_view format, std::span<const base::Value> values) = 0;
};

// The relay's levelled logger. Both fields are set by NewLogger and only read
// afterwards, so it is shared by reference without a lock.
//
// Each operation tests its level bit first and returns at once when it is
// clear: no argument is converted to a value, nothing is formatted or joined.
// A message is formatted once where it is made and then passed on only as a
// value, so percent signs in it reach the output as they stand.
struct logger {
  const std::uint32_t level;
  // Not owned: whoever supplies an outside Logger keeps it alive for as long
  // as any logger refers to it. Null when there is none, and then every
  // message becomes one line of the process log on standard error.
  Logger* const logger;

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if ((level & DebugFlag) == 0) return;
    printFormatted("debug", format, {base::Value(args)...});
  }

  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    if ((level & InfoFlag) == 0) return;
    printFormatted("info", format, {base::Value(args)...});
  }

  // Joins the values (a blank only between two neighbouring non-texts); they
  // are never read as a format.
  template <class... Args>
  void Info(const Args&... args) const {
    if ((level & InfoFlag) == 0) return;
    std::initializer_list<base::Value> values = {base::Value(args)...};
    print("info", std::span<const base::Value>(values.begin(), values.size()));
  }

 private:
  friend struct LoggerTestPeer;

  void printFormatted(std::string_view levelName, std::string_view format,
                      std::initializer_list<base::Value> values) const;
  // Writes the joined values under the level name. Only the exact name
  // "debug" goes to the outside Logger's Debugf; any other goes to Infof.
  void print(std::string_view levelName, std::span<const base::Value> values) const;
};

// A new logger with exactly these fields: no default level, and a null
// instance stays null.
std::shared_ptr<logger> NewLogger(std::uint32_t level, Logger* instance);

}  // namespace wendle
