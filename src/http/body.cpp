/*
 * Skips a chunked request body without keeping its bytes. feed walks a state machine from the size
 * line to the data, then to the CRLF that closes the data, and back again until a zero size moves
 * it to the trailer, which ends at an empty line. feedLine reads each complete line, and
 * lineSearched_ and trailerBytes_ carry the line search and the trailer budget from one call to
 * the next.
 */
#include "http/body.hpp"

#include "http/parser.hpp"
#include "http/text.hpp"

namespace corvane::http {
namespace {

// A chunk-size line longer than this is no honest chunk header.
constexpr std::size_t maxChunkLine = 4096;

// The chunk size in front of any ";extension"; false when it is no
// hexadecimal number that fits in 60 bits.
bool parseChunkSize(std::string_view line, std::uint64_t& size) {
  line = trimBlanks(line.substr(0, line.find(';')));
  // Fifteen hex digits are at most 60 bits, so size * 16 cannot overflow; "1a;ext=v" gives 26.
  if (line.empty() || line.size() > 15) return false;
  size = 0;
  for (char c : line) {
    int d = base::hexValue(c);
    if (d < 0) return false;
    size = size * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}

}  // namespace

ChunkedBody::Step ChunkedBody::feedLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailer lines other than the empty one are skipped unread.
  if (state_ == State::trailer) return line.empty() ? Step::done : Step::needMore;
  if (!parseChunkSize(line, remaining_)) return Step::malformed;
  state_ = remaining_ == 0 ? State::trailer : State::data;
  return Step::needMore;
}

ChunkedBody::Step ChunkedBody::feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  while (consumed < data.size()) {
    std::string_view rest = data.substr(consumed);
    switch (state_) {
      case State::data: {
        std::size_t n =
            rest.size() < remaining_ ? rest.size() : static_cast<std::size_t>(remaining_);
        consumed += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::dataEnd;
        break;
      }
      case State::dataEnd:
        if (rest.size() < 2) return Step::needMore;
        // Exactly CRLF must follow the data; a bare LF is malformed.
        if (rest.substr(0, 2) != "\r\n") return Step::malformed;
        consumed += 2;
        state_ = State::size;
        break;
      case State::size:
      case State::trailer: {
        std::size_t lf = rest.find('\n', lineSearched_);
        std::size_t lineBytes = lf == std::string_view::npos ? rest.size() : lf + 1;
        // Trailer lines share the head's budget; trailerBytes_ grows only by lines within the
        // limit, so it never exceeds maxHeadBytes and the subtraction cannot wrap.
        std::size_t limit = state_ == State::size ? maxChunkLine : maxHeadBytes - trailerBytes_;
        if (lineBytes > limit) return Step::malformed;
        if (lf == std::string_view::npos) {
          // The partial line stays unconsumed; the next call starts from it and resumes the search
          // at this offset.
          lineSearched_ = rest.size();
          return Step::needMore;
        }
        lineSearched_ = 0;
        if (state_ == State::trailer) trailerBytes_ += lineBytes;
        consumed += lineBytes;
        Step step = feedLine(rest.substr(0, lf));
        if (step != Step::needMore) return step;
        break;
      }
    }
  }
  return Step::needMore;
}

}  // namespace corvane::http
