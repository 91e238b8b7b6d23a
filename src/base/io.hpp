#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace corvane::base {

// The count of bytes moved (signed, as a reader or writer may misreport it)
// and an indication: none, eof(), or an error.
struct IoResult {
  std::int64_t n = 0;
  Error err;
};

// A stream source. read delivers 0 up to buf.size() bytes into the start of
// buf, possibly together with an indication.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual asio::awaitable<IoResult> read(std::span<char> buf) = 0;
};

// A stream sink.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual asio::awaitable<IoResult> write(std::span<const char> data) = 0;
};

// Optional capability of a reader: moves its whole remaining stream into dst.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual asio::awaitable<IoResult> writeTo(Writer& dst) = 0;
};

// Optional capability of a writer: moves src's whole remaining stream into
// itself. The end of src's stream ends it with no error.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual asio::awaitable<IoResult> readFrom(Reader& src) = 0;
};

}  // namespace corvane::base
