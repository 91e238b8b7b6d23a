/*
 * Dispatches each request against the filters and GET routes: the first route matching the decoded
 * path runs behind all filters, a path matching only with a trailing slash is redirected, and any
 * other request, whatever its method, runs the filters under status 404.
 */
#include "http/router.hpp"

namespace corvane::http {
namespace {

asio::awaitable<void> writeRedirect(Context& ctx) {
  std::string target = redirectTarget(ctx.request());
  std::vector<Header> headers{{"Content-Type", "text/html; charset=utf-8"},
                              {"Location", locationText(target)}};
  co_await ctx.write(301, std::move(headers), redirectBody(target));
}

}  // namespace

void Engine::use(Handler filter) {
  filters_.push_back(std::move(filter));
}

void Engine::get(std::string_view pattern, Handler handler) {
  routes_.push_back(Route{Pattern(pattern), std::move(handler)});
}

asio::awaitable<void> Engine::serve(Context& ctx) const {
  const Request& req = ctx.request();
  if (req.method == "GET") {
    for (const Route& route : routes_) {
      if (std::optional<std::vector<Param>> params = route.pattern.match(req.path)) {
        ctx.setParams(std::move(*params));
        ctx.setChain(filters_, &route.handler);
        co_await ctx.next();
        co_return;
      }
    }
    // Tried only after no route matched exactly, so an exact match always wins over a redirect.
    for (const Route& route : routes_) {
      if (route.pattern.matchesWithTrailingSlash(req.path)) {
        co_await writeRedirect(ctx);
        co_return;
      }
    }
  }
  ctx.setStatus(404);
  ctx.setChain(filters_, nullptr);
  co_await ctx.next();
  // A filter that wrote an answer or changed the status keeps the default text from being sent.
  if (!ctx.written() && ctx.status() == 404) {
    std::vector<Header> headers{Header{"Content-Type", "text/plain"}};
    co_await ctx.write(404, std::move(headers), "404 page not found");
  }
}

}  // namespace corvane::http
