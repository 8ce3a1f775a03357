/*
 * Implements the Mux router declared in mux.h along with small response and query helpers. Handle
 * splits each pattern into segments once. Serve splits the request path the same way, tests every
 * route with Match, and keeps the highest-scoring route whose method fits; it also collects the
 * methods of routes that match the path only, for a 405. Match fills c.params only on the second
 * call, which is made for the chosen route. Routes are kept in registration order, and ties in
 * score go to the earliest.
 */
#include "pkg/server/api/mux.h"

#include <algorithm>
#include <set>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace korvel::api {

// Decodes leniently by passing strict=false, and returns the value the base function gives.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  return *korvel::PercentDecode(s, plusIsSpace, /*strict=*/false);
}

// Walks the &-separated pairs in order and returns the first whose decoded name equals key,
// reading + as a space in both name and value. A pair without = yields an empty string: in
// "a=1&b&a=2", key "a" gives "1" and key "b" gives "".
std::optional<std::string> QueryValue(const std::string& query, const std::string& key) {
  for (auto& part : Split(query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = PercentDecode(part.substr(0, eq), true);
    if (k != key) continue;
    return eq == std::string::npos ? std::string() : PercentDecode(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

void PlainText(Ctx& c, int status, const std::string& body) {
  c.resp.status = status;
  c.resp.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  c.resp.headers.push_back({"X-Content-Type-Options", "nosniff"});
  c.resp.body = body + "\n";
}

void NotFound(Ctx& c) { PlainText(c, 404, "404 page not found"); }

void MethodNotAllowed(Ctx& c, const std::vector<std::string>& allowed) {
  c.resp.headers.push_back({"Allow", Join(allowed, ", ")});
  PlainText(c, 405, "Method Not Allowed");
}

namespace {
// Splits a path that starts with / into the pieces between slashes, skipping the leading one:
// "/a/b" gives {"a","b"}, "/a//b" gives {"a","","b"}, and "/" gives {""}, which callers clear.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> segs;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}
}  // namespace

void Mux::Handle(const std::string& method, const std::string& pattern, Handler h) {
  // A trailing slash marks a subtree and is removed before splitting, so "/a/b/" stores segments
  // {"a","b"} with subtree set, and "/" stores no segments.
  Route r{method, pattern, {}, !pattern.empty() && pattern.back() == '/', std::move(h)};
  std::string body = r.subtree ? pattern.substr(0, pattern.size() - 1) : pattern;
  r.segs = body.size() <= 1 ? std::vector<std::string>{} : Segments(body);
  if (body == "/") r.segs.clear();
  routes_.push_back(std::move(r));
}

bool Mux::Match(const Route& r, const std::vector<std::string>& segs, bool trailingSlash,
                std::map<std::string, std::string>* params) const {
  if (r.subtree) {
    // "/a/b/" matches "/a/b/" and everything below it.
    if (segs.size() < r.segs.size()) return false;
    // The subtree's own path matches only with its trailing slash; without it, Serve may redirect
    // instead.
    if (segs.size() == r.segs.size() && !trailingSlash) return false;
  } else if (segs.size() != r.segs.size() || trailingSlash) {
    return false;
  }
  for (size_t i = 0; i < r.segs.size(); ++i) {
    const std::string& p = r.segs[i];
    // A segment such as {id} matches any non-empty segment and stores the decoded value under the
    // name inside the braces; "{}" is too short and is compared literally.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = PercentDecode(segs[i]);
      continue;
    }
    if (p != segs[i]) return false;
  }
  return true;
}

bool Mux::Serve(Ctx& c) const {
  // The path is split without its trailing slash, which is tracked separately. "/" counts as
  // having a trailing slash with no segments, so only a subtree pattern with no segments, such as
  // "/", can match it.
  const std::string& path = c.path.empty() ? std::string("/") : c.path;
  bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string> segs = Segments(trailing ? path.substr(0, path.size() - 1) : path);
  if (path == "/") segs.clear(), trailing = true;
  // Most specific first: exact beats subtree; fewer wildcards and longer
  // patterns beat others.
  auto score = [](const Route& r) {
    int wild = 0;
    for (auto& s : r.segs) wild += s.size() > 2 && s.front() == '{';
    return std::make_tuple(!r.subtree, static_cast<int>(r.segs.size()) * 2 - wild);
  };
  const Route* best = nullptr;
  std::set<std::string> allowed;
  bool pathMatched = false;
  // A subtree named without its final slash is redirected to it, unless the
  // path is a route of its own, even when the path also falls inside a
  // shorter subtree ("/api/v1/operator" inside "/api/v1/").
  bool exact = false, slashless = false;
  for (const auto& r : routes_) {
    // For "/admin/keys" with the pattern "/admin/keys/", the segment counts are equal and Match
    // succeeds once the slash is assumed, which marks the path for a redirect.
    if (!trailing && r.subtree && !slashless)
      slashless = segs.size() == r.segs.size() && Match(r, segs, true, nullptr);
    if (!Match(r, segs, trailing, nullptr)) continue;
    exact = exact || !r.subtree;
    pathMatched = true;
    // An empty route method accepts any method, and GET routes also take HEAD.
    bool methodOK = r.method.empty() || r.method == c.raw->method || (r.method == "GET" && c.raw->method == "HEAD");
    if (!methodOK) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best || score(r) > score(*best)) best = &r;
  }
  if (slashless && !exact) {
    // The redirect target adds the slash to the escaped path as received and keeps the query
    // string.
    std::string target = c.originalPath + "/" + (c.query.empty() ? "" : "?" + c.query);
    c.resp.status = 301;
    c.resp.headers.push_back({"Location", target});
    c.resp.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    c.resp.body = "<a href=\"" + HTMLEscape(target) + "\">Moved Permanently</a>.\n\n";
    return true;
  }
  if (best) {
    // A more specific path match with another method wins over a subtree
    // catch with this one (so /a/b with POST only does not fall into /a/).
    Match(*best, segs, trailing, &c.params);
    best->h(c);
    return true;
  }
  // A path matched only under other methods gets a 405 here; with answer405_ off, Serve returns
  // false and the caller's fallback handles the request.
  if (pathMatched && answer405_) {
    MethodNotAllowed(c, std::vector<std::string>(allowed.begin(), allowed.end()));
    return true;
  }
  return false;
}

}  // namespace korvel::api
