// Request targets through the router: a table shaped like the API's (exact
// paths, {id} wildcards, subtrees, a nested table), any method. The input is
// "method NUL target" (no NUL: GET).
#include "fuzz/fuzz.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/server/api/mux.h"

using namespace korvel;

namespace {

// Built once per process and never freed, so every input is routed through the same table. The
// nested nodes table answers below "/api/v1/node/".
const api::Mux& Root() {
  static const api::Mux* root = [] {
    auto* nodes = new api::Mux();
    nodes->Handle("GET", "/{id}", [](api::Ctx& c) { api::PlainText(c, 200, c.params["id"]); });
    nodes->Handle("DELETE", "/{id}", [](api::Ctx& c) { api::PlainText(c, 200, "deleted"); });
    nodes->Handle("POST", "/{id}/routes/{route}", [](api::Ctx& c) { api::PlainText(c, 200, c.params["route"]); });
    auto* m = new api::Mux(false);
    m->Handle("GET", "/", [](api::Ctx& c) { api::PlainText(c, 200, "root"); });
    m->Handle("GET", "/api/v1/nodes", [](api::Ctx& c) { api::PlainText(c, 200, "list"); });
    m->Handle("", "/api/v1/node/", [nodes](api::Ctx& c) {
      // Strips the prefix before the nested table matches: "/api/v1/node/7/routes/r" reaches nodes
      // as "/7/routes/r", which matches "/{id}/routes/{route}" for POST.
      c.path = c.path.substr(std::string("/api/v1/node").size());
      // Without this, a miss in the nested table would leave the response without a status.
      if (!nodes->Serve(c)) api::NotFound(c);
    });
    m->Handle("POST", "/api/v1/mesh/{mesh}/user/{user}", [](api::Ctx& c) { api::PlainText(c, 201, c.params["user"]); });
    m->Handle("GET", "/dashboard/", [](api::Ctx& c) { api::PlainText(c, 200, "static"); });
    m->Handle("PUT", "/api/v1/policy", [](api::Ctx& c) { api::PlainText(c, 200, "policy"); });
    return m;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text = fuzz::AsText(data, size);
  http::Request req;
  req.method = "GET";
  req.target = std::string(text);
  // The method is the text before the first NUL. For example, "DELETE\0/api/v1/node/5" gives
  // method DELETE and target "/api/v1/node/5".
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    req.method = text.substr(0, nul);
    req.target = text.substr(nul + 1);
  }
  // Split as the API's entry point does.
  api::Ctx c;
  c.raw = &req;
  // With no '?', substr(0, npos) keeps the whole target and the query stays empty.
  auto q = req.target.find('?');
  c.path = req.target.substr(0, q);
  c.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  c.originalPath = c.path;
  if (!Root().Serve(c)) api::NotFound(c);
  // Every input must end with a status from 200 to 599, whether a handler set it or NotFound did.
  fuzz::Check(c.resp.status >= 200 && c.resp.status < 600, "response without a status", req.target);
  return 0;
}
