#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lan/http/exchange.hpp"

namespace lan::http {

// The route table: an unknown path answers 404, a known path with another method 405, both with an
// empty body; a GET route answers HEAD too. Query fields a route declares are decoded before its
// handler runs; a missing or repeated one is refused with 400.
class Router {
 public:
  void add(std::string method, std::string path, Handler handler, std::vector<std::string> query_fields = {});
  void dispatch(const ExchangePtr& exchange) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    std::vector<std::string> fields;
  };
  std::vector<Route> routes_;
};

// Decodes an application/x-www-form-urlencoded query into the named fields; other names are ignored.
// Errors: "Failed to deserialize query string: missing field `X`" / "... duplicate field `X`".
common::Result<std::map<std::string, std::string, std::less<>>> decode_query(std::string_view query,
                                                                            const std::vector<std::string>& fields);

}  // namespace lan::http
