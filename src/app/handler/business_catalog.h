// The catalogue of routes that outside agents may call through the business
// gateway, built once from the routes actually registered. Each open route
// is a tool with an id, a summary, its method and path, a read-only flag,
// the generation marker with its cost, and a JSON Schema of its path, query
// and body parameters (enriched from the embedded OpenAPI document, a table
// of query parameters and six hand-written body schemas). Match tells the
// outer request router which tool a request addresses.
//
// Safe to read from any thread; the described list is built once, on first
// use.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/handler/ports.h"
#include "system/http/router.h"

namespace zolvex::handler {

struct BusinessTool {
  std::string id;
  std::string summary;
  std::string method;
  std::string path;
  bool read_only = false;
  bool submits_generation = false;
  std::string cost;
  boost::json::value params;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const BusinessTool& tool);

class BusinessCatalog {
 public:
  // Tools of the open routes among `routes` (full paths under "/api").
  explicit BusinessCatalog(const std::vector<http::RouteInfo>& routes);

  // Every tool with its summary and parameters from the route document.
  const std::vector<BusinessTool>& Tools() const;
  // The tool a request addresses; nullptr when none. GET
  // "/api/business/tools" addresses the read-only discovery tool.
  const BusinessTool* Match(std::string_view method, std::string_view path) const;

 private:
  // The tools as matched: id, method, path and flags.
  std::vector<BusinessTool> tools_;
  mutable std::once_flag described_once_;
  mutable std::vector<BusinessTool> described_;
  // The segments of each tool's path, split once; in the tools' order.
  std::vector<std::vector<std::string>> segments_;
  BusinessTool discovery_;
};

bool BusinessRouteAllowed(std::string_view method, std::string_view path);

// GET "/business/tools" on "/api"; the owner token lives in `data_dir`
// (none when empty).
void RegisterBusinessDiscovery(http::Group& api, const BusinessCatalog& catalog,
                               std::filesystem::path data_dir);

}  // namespace zolvex::handler
