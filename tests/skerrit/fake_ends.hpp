#pragma once

#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/io.hpp"

namespace skerrit::fakes {

namespace base = corvane::base;

// One scripted read: the bytes it delivers and its indication. With `report`
// set, the read claims that count instead of the bytes' length.
struct ReadStep {
  std::string data;
  base::Error err;
  bool throws = false;
  std::optional<std::int64_t> report;
};

// Delivers its script in order; after the script, every read is eof().
inline ReadStep deliver(std::string data, base::Error err = {}) {
  return ReadStep{std::move(data), std::move(err), false, std::nullopt};
}
inline ReadStep claim(std::string data, std::int64_t reported) {
  return ReadStep{std::move(data), {}, false, reported};
}
inline ReadStep throwOnRead() {
  return ReadStep{{}, {}, true, std::nullopt};
}

class ScriptedReader : public base::Reader {
 public:
  explicit ScriptedReader(std::vector<ReadStep> script = {})
      : script_(script.begin(), script.end()) {}

  asio::awaitable<base::IoResult> read(std::span<char> buf) override {
    // Lets other coroutines on the context run, as a real read would.
    if (yields) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++reads;
    bufferSizes.push_back(buf.size());
    bufferAddresses.push_back(buf.data());
    if (script_.empty()) co_return base::IoResult{0, base::eof()};
    ReadStep step = std::move(script_.front());
    script_.pop_front();
    if (step.throws) throw std::runtime_error("read blew up");
    if (step.data.size() > buf.size()) throw std::logic_error("script step exceeds the buffer");
    std::memcpy(buf.data(), step.data.data(), step.data.size());
    if (keepSnapshots) snapshots.emplace_back(buf.data(), buf.size());
    co_return base::IoResult{step.report.value_or(static_cast<std::int64_t>(step.data.size())),
                             step.err};
  }

  int reads = 0;
  std::vector<std::size_t> bufferSizes;
  std::vector<const char*> bufferAddresses;
  bool yields = false;
  // With keepSnapshots, the whole buffer as it stood after each delivery.
  bool keepSnapshots = false;
  std::vector<std::string> snapshots;

 private:
  std::deque<ReadStep> script_;
};

// One scripted write result: the count it reports and its error. Writes
// beyond the script report the whole length and no error.
struct WriteStep {
  std::int64_t n = 0;
  base::Error err;
  bool throws = false;
};

inline WriteStep report(std::int64_t n, base::Error err = {}) {
  return WriteStep{n, std::move(err), false};
}
inline WriteStep throwOnWrite() {
  return WriteStep{0, {}, true};
}

// Keeps every byte it was given and the length of every write.
class ScriptedWriter : public base::Writer {
 public:
  explicit ScriptedWriter(std::vector<WriteStep> script = {})
      : script_(script.begin(), script.end()) {}

  asio::awaitable<base::IoResult> write(std::span<const char> data) override {
    writes.push_back(std::string(data.data(), data.size()));
    if (script_.empty()) co_return base::IoResult{static_cast<std::int64_t>(data.size()), {}};
    WriteStep step = script_.front();
    script_.pop_front();
    if (step.throws) throw std::runtime_error("write blew up");
    co_return base::IoResult{step.n, step.err};
  }

  std::string received() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }

  std::vector<std::string> writes;

 private:
  std::deque<WriteStep> script_;
};

// A reader that moves its stream itself.
class WriterToReader : public ScriptedReader, public base::WriterTo {
 public:
  explicit WriterToReader(base::IoResult result) : result_(std::move(result)) {}
  asio::awaitable<base::IoResult> writeTo(base::Writer& dst) override {
    ++calls;
    target = &dst;
    co_return result_;
  }
  int calls = 0;
  base::Writer* target = nullptr;

 private:
  base::IoResult result_;
};

// A writer that moves a stream into itself.
class ReaderFromWriter : public ScriptedWriter, public base::ReaderFrom {
 public:
  explicit ReaderFromWriter(base::IoResult result) : result_(std::move(result)) {}
  asio::awaitable<base::IoResult> readFrom(base::Reader& src) override {
    ++calls;
    source = &src;
    co_return result_;
  }
  int calls = 0;
  base::Reader* source = nullptr;

 private:
  base::IoResult result_;
};

// Runs one coroutine to its end on a fresh io_context; rethrows what it threw.
template <class T>
T runToEnd(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace skerrit::fakes
