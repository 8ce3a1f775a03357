// Request routing by method and path pattern: exact paths, one-segment
// wildcards ({id}), and subtrees (a pattern ending in "/"). GET routes also
// answer HEAD. A path that matches some pattern but not its method gets 405
// with Allow; a subtree named without its final slash is redirected.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/httpserver/httpserver.h"

namespace korvel::api {

// A request on its way through the wrappers.
struct Ctx {
  const http::Request* raw = nullptr;
  std::string path;          // escaped path as seen by this level (prefixes removed)
  std::string originalPath;  // escaped path as received
  std::string query;
  std::map<std::string, std::string> params;  // unescaped wildcard values
  // Attached by authentication.
  struct Principal {
    std::string actor, role, username, operatorID, sessionID;
    bool session = false;
    Time expiresAt;
    bool passwordChangeRequired = false;
  };
  std::optional<Principal> principal;
  std::string adminKeyID;
  bool admin = false;
  http::Response resp;
};

using Handler = std::function<void(Ctx&)>;

std::string PercentDecode(std::string_view s, bool plusIsSpace = false);
// First value of a query parameter (unescaped), or nullopt.
std::optional<std::string> QueryValue(const std::string& query, const std::string& key);

void PlainText(Ctx& c, int status, const std::string& body);
void NotFound(Ctx& c);
// 405 with the methods the path does take, in the order given.
void MethodNotAllowed(Ctx& c, const std::vector<std::string>& allowed);

class Mux {
 public:
  // A sub-table answers 405 (known path, other method) itself; the root
  // lets such requests fall through to its catch-all.
  explicit Mux(bool answer405 = true) : answer405_(answer405) {}
  // method empty = any method.
  void Handle(const std::string& method, const std::string& pattern, Handler h);
  // Dispatches c.path; `strict` answers 405/404 itself (inside sub-tables);
  // returns false when nothing matched so the caller can fall through.
  bool Serve(Ctx& c) const;

 private:
  struct Route {
    std::string method, pattern;
    std::vector<std::string> segs;
    bool subtree = false;
    Handler h;
  };
  bool Match(const Route& r, const std::vector<std::string>& segs, bool trailingSlash,
             std::map<std::string, std::string>* params) const;
  std::vector<Route> routes_;
  bool answer405_;
};

}  // namespace korvel::api
