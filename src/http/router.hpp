#pragma once

#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/context.hpp"
#include "http/pattern.hpp"

namespace corvane::http {

// The router with its request filters. Build it completely before serving;
// serving only reads it, from every worker at once.
class Engine {
 public:
  // Adds a filter; filters run in the order they were added, ahead of every
  // route's handler and of the not-found answer.
  void use(Handler filter);
  // Routes GET requests whose decoded path matches pattern to handler.
  void get(std::string_view pattern, Handler handler);

  // Routes one request: runs the matching route's chain, answers a
  // trailing-slash redirect without running any filter, or runs the filters
  // with the status set to 404 and then answers "404 page not found". A
  // routed chain that writes nothing leaves the answer to the server.
  asio::awaitable<void> serve(Context& ctx) const;

 private:
  struct Route {
    Pattern pattern;
    Handler handler;
  };
  std::vector<Handler> filters_;
  std::vector<Route> routes_;
};

}  // namespace corvane::http
