// A minimal request/response pair for the local asset server, so any shell
// can put the call endpoint in front of its page files.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::app {

struct LocalRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded path, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using LocalHandler = std::function<LocalResponse(const LocalRequest&)>;

}  // namespace orvane::app
