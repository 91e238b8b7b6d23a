#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reading past a chunked request body so that the next request on the
// connection starts where it should.
namespace corvane::http {

class ChunkedBody {
 public:
  enum class Step { needMore, done, malformed };

  // Consumes what it can of the body from the front of data and reports in
  // `consumed` how many bytes that was; bytes behind the body's end are left
  // alone. Call again with the unconsumed rest and more data after needMore.
  Step feed(std::string_view data, std::size_t& consumed);

 private:
  enum class State { size, data, dataEnd, trailer };
  Step feedLine(std::string_view line);

  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  // The line at the front of the data has no LF in its first bytes this
  // long: a long line that arrives in many small pieces is searched once.
  std::size_t lineSearched_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace corvane::http
