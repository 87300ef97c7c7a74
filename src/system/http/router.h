// Router maps a method and a decoded path to a handler. Patterns are split
// at "/"; a ":name" segment takes any one segment as the parameter `name`,
// and a fixed segment always wins over a parameter at the same place (with
// backtracking, so "/a/:id/x" still serves "/a/b/x" when "/a/b" is fixed).
// A last segment "*name" takes the rest of the path (one segment or more,
// joined by "/", without the leading one) as `name`, at a lower rank than
// fixed segments and parameters at the same place.
// A route may answer every method. A path that routes serve only under
// other methods answers 405 with "Allow"; a path whose raw form escapes a
// "/" inside a segment ("%2F") matches nothing.
//
// Groups carry a prefix and a middleware list: middleware added to a group
// applies, in the order added, to the routes registered on it (and on the
// sub-groups made from it) afterwards, never to earlier ones. Router-wide
// middleware (Router::Use) runs around every request, unmatched ones too.
// The matched pattern is kept in Request::route before the route's chain
// runs; requests that match nothing keep "<unmatched>" and reach the
// not-found handler.
//
// Threading: registration happens once, before serving, on one thread;
// Serve may then be called from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system/http/handler.h"

namespace zolvex::http {

class Router;

// A registered route: method ("GET", ...) and full pattern.
struct RouteInfo {
  std::string method;
  std::string path;
};

class Group {
 public:
  // Adds middleware for the routes registered from now on.
  void Use(Middleware m);
  void Handle(std::string_view method, std::string_view path, HandlerFunc h);
  void Get(std::string_view path, HandlerFunc h) { Handle("GET", path, std::move(h)); }
  void Post(std::string_view path, HandlerFunc h) { Handle("POST", path, std::move(h)); }
  void Put(std::string_view path, HandlerFunc h) { Handle("PUT", path, std::move(h)); }
  void Delete(std::string_view path, HandlerFunc h) { Handle("DELETE", path, std::move(h)); }
  // Every method.
  void Any(std::string_view path, HandlerFunc h);
  // Every method on `path` and everything below it, at a lower rank than
  // any other route (a path some route serves under another method is
  // answered 405, not here); not listed in Router::Routes.
  void AnyBelow(std::string_view path, HandlerFunc h);
  // A sub-group below this one's prefix that starts with this group's
  // current middleware.
  Group& SubGroup(std::string_view prefix);

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, std::vector<Middleware> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

class Router final : public Handler {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around every request, unmatched ones included; the first
  // added runs outermost.
  void Use(Middleware m);
  // The group of routes below `prefix` ("" for the root).
  Group& NewGroup(std::string_view prefix);
  // Replaces the answer to requests that match no route (by default a 404
  // failure envelope).
  void SetNotFound(HandlerFunc h);

  // Every registered route in registration order; an any-method route is
  // listed once per standard method.
  const std::vector<RouteInfo>& Routes() const { return routes_; }

  void Serve(Request& request, ResponseWriter& writer) const override;

 private:
  friend class Group;
  struct Node;
  void Add(std::string_view method, const std::string& pattern, HandlerFunc h, bool any);
  void AddBelow(const std::string& pattern, HandlerFunc h);
  void Dispatch(Request& request, ResponseWriter& writer) const;

  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Middleware> middleware_;
  HandlerFunc not_found_;
  HandlerFunc chain_;
  std::vector<RouteInfo> routes_;
};

}  // namespace zolvex::http
