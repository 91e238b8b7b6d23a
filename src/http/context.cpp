/*
 * Carries one request through the chain: the engine calls setParams and setChain, next walks
 * filters_ and then last_ through the shared index next_, and write, writeHead and hijack reach
 * the Exchange at most once.
 */
#include "http/context.hpp"

namespace corvane::http {

Context::Context(const Request& request, Exchange& exchange)
    : request_(request), exchange_(exchange) {}

std::string_view Context::param(std::string_view name) const noexcept {
  for (const Param& p : params_) {
    if (p.name == name) return p.value;
  }
  return {};
}

void Context::setChain(std::span<const Handler> filters, const Handler* last) noexcept {
  filters_ = filters;
  last_ = last;
  next_ = 0;
}

const Handler& Context::handlerAt(std::size_t index) const {
  return index < filters_.size() ? filters_[index] : *last_;
}

asio::awaitable<void> Context::next() {
  const std::size_t length = filters_.size() + (last_ != nullptr ? 1 : 0);
  // Because next_ is shared, a filter that awaits next() runs the rest of the chain, and this loop
  // then finds nothing left; handlers that never call it are run from here.
  while (next_ < length) {
    const Handler& handler = handlerAt(next_++);
    co_await handler(*this);
  }
}

asio::awaitable<base::Error> Context::write(int status, std::vector<Header> headers,
                                            std::string body) {
  if (written_) co_return base::Error("http: response already written");
  // Set before the write is awaited, so a second write is refused even when the first one fails.
  written_ = true;
  status_ = status;
  co_return co_await exchange_.writeResponse(status, headers, body);
}

asio::awaitable<base::Error> Context::writeHead() {
  return write(status_, {}, {});
}

Hijacked Context::hijack() {
  if (hijacked_) return {};
  hijacked_ = true;
  written_ = true;
  return exchange_.hijack();
}

}  // namespace corvane::http
