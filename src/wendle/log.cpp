/*
 * Builds the relay's loggers and sends each finished message either to the process log, when no
 * outside Logger was given, or to that Logger's Debugf or Infof.
 */
#include "wendle/log.hpp"

#include <string>

#include "base/log.hpp"

namespace wendle {

std::shared_ptr<logger> NewLogger(std::uint32_t level, Logger* instance) {
  return std::shared_ptr<logger>(new wendle::logger{level, instance});
}

void logger::printFormatted(std::string_view levelName, std::string_view format,
                            std::initializer_list<base::Value> values) const {
  // The format is expanded once here and its result passed on as the only value.
  const base::Value message[] = {base::Value(base::format(format, values))};
  print(levelName, message);
}

void logger::print(std::string_view levelName, std::span<const base::Value> values) const {
  std::string message = base::join(values);
  if (logger == nullptr) {
    // Without an outside Logger the line reads "[wendle][info] message".
    std::string line = "[wendle][";
    line += levelName;
    line += "] ";
    line += message;
    base::processLog(line);
    return;
  }
  const base::Value one[] = {base::Value(message)};
  if (levelName == "debug") {
    logger->Debugf("[wendle] %v", one);
  } else {
    logger->Infof("[wendle] %v", one);
  }
}

}  // namespace wendle
