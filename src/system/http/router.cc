#include "system/http/router.h"

#include <array>
#include <cstdlib>
#include <map>
#include <set>

#include "system/http/envelope.h"

namespace zolvex::http {

HandlerFunc Chain(const std::vector<Middleware>& middleware, HandlerFunc h) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    h = [m = *it, next = std::move(h)](Request& req, ResponseWriter& w) { m(req, w, next); };
  }
  return h;
}

namespace {

constexpr std::array<std::string_view, 9> kAnyMethods = {
    "GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!path.empty() && path != "/") {
    if (!out.empty() && out.back() == '/') out.pop_back();
    if (path.front() != '/') out.push_back('/');
    out.append(path);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::string param_name;
  // A "*name" segment: the rest of the path, at least one segment of it.
  std::unique_ptr<Node> rest;
  std::string rest_name;
  std::map<std::string, HandlerFunc, std::less<>> handlers;
  HandlerFunc any;
  std::string pattern;
  HandlerFunc below;
  std::string below_pattern;
};

void Group::Use(Middleware m) { middleware_.push_back(std::move(m)); }

void Group::Handle(std::string_view method, std::string_view path, HandlerFunc h) {
  router_->Add(method, JoinPath(prefix_, path), Chain(middleware_, std::move(h)), false);
}

void Group::Any(std::string_view path, HandlerFunc h) {
  router_->Add("", JoinPath(prefix_, path), Chain(middleware_, std::move(h)), true);
}

void Group::AnyBelow(std::string_view path, HandlerFunc h) {
  router_->AddBelow(JoinPath(prefix_, path), Chain(middleware_, std::move(h)));
}

Group& Group::SubGroup(std::string_view prefix) {
  auto g = std::unique_ptr<Group>(
      new Group(router_, prefix.empty() ? prefix_ : JoinPath(prefix_, prefix), middleware_));
  router_->groups_.push_back(std::move(g));
  return *router_->groups_.back();
}

Router::Router() : root_(std::make_unique<Node>()) {
  not_found_ = [](Request& req, ResponseWriter& w) { Fail(req, w, 404); };
  chain_ = [this](Request& req, ResponseWriter& w) { Dispatch(req, w); };
}

Router::~Router() = default;

void Router::Use(Middleware m) {
  middleware_.push_back(std::move(m));
  chain_ = Chain(middleware_, [this](Request& req, ResponseWriter& w) { Dispatch(req, w); });
}

Group& Router::NewGroup(std::string_view prefix) {
  std::string p(prefix);
  if (p == "/") p.clear();
  groups_.push_back(std::unique_ptr<Group>(new Group(this, p, {})));
  return *groups_.back();
}

void Router::SetNotFound(HandlerFunc h) { not_found_ = std::move(h); }

void Router::Add(std::string_view method, const std::string& pattern, HandlerFunc h, bool any) {
  Node* node = root_.get();
  auto segs = SplitSegments(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      // Only as the last segment: nothing can follow the rest of a path.
      if (i + 1 != segs.size()) std::abort();
      if (!node->rest) {
        node->rest = std::make_unique<Node>();
        node->rest_name = std::string(seg.substr(1));
      }
      node = node->rest.get();
      break;
    }
    if (!seg.empty() && seg.front() == ':') {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param->param_name = std::string(seg.substr(1));
      }
      node = node->param.get();
      continue;
    }
    auto it = node->fixed.find(seg);
    if (it == node->fixed.end()) {
      it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  node->pattern = pattern;
  if (any) {
    node->any = std::move(h);
    for (auto m : kAnyMethods) routes_.push_back({std::string(m), pattern});
  } else {
    node->handlers[std::string(method)] = std::move(h);
    routes_.push_back({std::string(method), pattern});
  }
}

void Router::AddBelow(const std::string& pattern, HandlerFunc h) {
  Node* node = root_.get();
  for (std::string_view seg : SplitSegments(pattern)) {
    auto it = node->fixed.find(seg);
    if (it == node->fixed.end()) {
      it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  node->below = std::move(h);
  node->below_pattern = pattern + "/*";
}

namespace {

struct Matched {
  const HandlerFunc* handler = nullptr;
  const std::string* pattern = nullptr;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// The segments from i on, joined by "/" again.
std::string JoinRest(const std::vector<std::string_view>& segs, size_t i) {
  std::string out;
  for (size_t k = i; k < segs.size(); ++k) {
    if (k > i) out.push_back('/');
    out.append(segs[k]);
  }
  return out;
}

// The route registered for `method` on the whole path (fixed segments
// first, then parameters, with backtracking); AnyBelow is not looked at.
template <class NodeT>
bool MatchRoute(const NodeT* node, const std::vector<std::string_view>& segs, size_t i,
                std::string_view method, Params& params, Matched& out) {
  if (i == segs.size()) {
    auto it = node->handlers.find(method);
    if (it != node->handlers.end()) {
      out = {&it->second, &node->pattern};
      return true;
    }
    if (node->any) {
      out = {&node->any, &node->pattern};
      return true;
    }
    return false;
  }
  auto it = node->fixed.find(segs[i]);
  if (it != node->fixed.end() && MatchRoute(it->second.get(), segs, i + 1, method, params, out)) {
    return true;
  }
  if (node->param && !segs[i].empty()) {
    params.emplace_back(node->param->param_name, std::string(segs[i]));
    if (MatchRoute(node->param.get(), segs, i + 1, method, params, out)) return true;
    params.pop_back();
  }
  if (node->rest && MatchRoute(node->rest.get(), segs, segs.size(), method, params, out)) {
    params.emplace_back(node->rest_name, JoinRest(segs, i));
    return true;
  }
  return false;
}

// The methods of every route on the whole path, whichever way it matches.
template <class NodeT>
void CollectMethods(const NodeT* node, const std::vector<std::string_view>& segs, size_t i,
                    std::set<std::string>& out) {
  if (i == segs.size()) {
    for (const auto& [method, h] : node->handlers) out.insert(method);
    return;
  }
  if (auto it = node->fixed.find(segs[i]); it != node->fixed.end()) {
    CollectMethods(it->second.get(), segs, i + 1, out);
  }
  if (node->param && !segs[i].empty()) CollectMethods(node->param.get(), segs, i + 1, out);
  if (node->rest) CollectMethods(node->rest.get(), segs, segs.size(), out);
}

// The deepest AnyBelow holder the path passes through.
template <class NodeT>
bool MatchBelow(const NodeT* node, const std::vector<std::string_view>& segs, size_t i,
                Matched& out) {
  if (i < segs.size()) {
    auto it = node->fixed.find(segs[i]);
    if (it != node->fixed.end() && MatchBelow(it->second.get(), segs, i + 1, out)) return true;
  }
  if (node->below) {
    out = {&node->below, &node->below_pattern};
    return true;
  }
  return false;
}

// An escaped "/" inside a segment: no route takes one, and splitting the
// decoded path there would hand a route segments the client never sent.
bool HasEncodedSlash(std::string_view raw_path) {
  for (size_t i = 0; i + 2 < raw_path.size(); ++i) {
    if (raw_path[i] == '%' && raw_path[i + 1] == '2' && (raw_path[i + 2] | 0x20) == 'f') {
      return true;
    }
  }
  return false;
}

// An empty segment ("a//b", a trailing "/") or one made only of dots ("..",
// "....") names nothing any route serves. Below a group that is not built
// it must not answer "unavailable": that tells a client to retry a path that
// will never exist, and a traversal attempt deserves no hint either.
bool HasSegmentNamingNothing(const std::vector<std::string_view>& segs) {
  if (segs.size() == 1 && segs[0].empty()) return false;  // the root "/"
  for (std::string_view seg : segs) {
    if (seg.find_first_not_of('.') == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void Router::Dispatch(Request& request, ResponseWriter& writer) const {
  request.route = kUnmatchedRoute;
  if (HasEncodedSlash(request.raw_path)) return not_found_(request, writer);
  auto segs = SplitSegments(request.path);
  Matched m;
  Params params;
  if (MatchRoute(root_.get(), segs, 0, request.method, params, m)) {
    request.route = *m.pattern;
    request.params = std::move(params);
    (*m.handler)(request, writer);
    return;
  }
  // A path the tree knows under other methods is answered here, before the
  // groups that are not built: those stand for paths, not for methods.
  std::set<std::string> allowed;
  CollectMethods(root_.get(), segs, 0, allowed);
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    writer.Header().Set("Allow", allow);
    Fail(request, writer, 405);
    return;
  }
  if (HasSegmentNamingNothing(segs)) return not_found_(request, writer);
  if (MatchBelow(root_.get(), segs, 0, m)) {
    request.route = *m.pattern;
    (*m.handler)(request, writer);
    return;
  }
  not_found_(request, writer);
}

void Router::Serve(Request& request, ResponseWriter& writer) const { chain_(request, writer); }

}  // namespace zolvex::http
