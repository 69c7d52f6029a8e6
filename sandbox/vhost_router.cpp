/*
 * Keeps a map from domain to location prefix to proxy name, and answers which proxy serves a host
 * and path. Add checks every new pair, against the table and against itself, before writing
 * anything, so a failed Add leaves routes_ unchanged. Remove drops a proxy's entries and any
 * domain that becomes empty. Lookup tries the exact host and then a one-label wildcard, and picks
 * the longest matching location.
 */
#include "sandbox/vhost_router.hpp"

#include <set>

#include "base/strings.hpp"

namespace kav::sandbox {
namespace {

std::string NormLocation(std::string_view loc) {
  // An empty location becomes "/", which LocationMatches treats as matching every path.
  if (loc.empty()) return "/";
  return std::string(loc);
}

// Prefix match on whole path segments: "/api" matches "/api" and "/api/x", not "/apix".
bool LocationMatches(std::string_view loc, std::string_view path) {
  if (loc == "/") return true;
  if (!HasPrefix(path, loc)) return false;
  // A location ending in '/' already ends on a segment boundary, so "/api/" matches "/api/x". The
  // '?' case lets "/api?q=1" match "/api".
  return path.size() == loc.size() || loc.back() == '/' || path[loc.size()] == '/' ||
         path[loc.size()] == '?';
}

}  // namespace

Result<void> VhostRouter::Add(const std::string& proxy, const std::vector<std::string>& domains,
                              const std::vector<std::string>& locations) {
  std::vector<std::string> locs;
  for (const auto& l : locations) locs.push_back(NormLocation(l));
  if (locs.empty()) locs.push_back("/");

  std::set<std::pair<std::string, std::string>> adding;
  for (const auto& d : domains) {
    std::string domain = ToLower(TrimRight(d, "."));
    if (domain.empty()) return Errorf("empty domain");
    for (const auto& loc : locs) {
      auto dit = routes_.find(domain);
      // emplace's second is false when one pair repeats within this call; for example, "a.com" and
      // "A.com." both normalise to "a.com".
      if ((dit != routes_.end() && dit->second.contains(loc)) || !adding.emplace(domain, loc).second) {
        return Errorf("router config conflict: domain {} location {} is already in use", domain,
                      loc);
      }
    }
  }
  // Routes are written only after every pair has passed the check above.
  for (const auto& [domain, loc] : adding) routes_[domain][loc] = proxy;
  return {};
}

void VhostRouter::Remove(const std::string& proxy) {
  for (auto dit = routes_.begin(); dit != routes_.end();) {
    std::erase_if(dit->second, [&](const auto& e) { return e.second == proxy; });
    // Dropping emptied domains keeps Empty() true once the last proxy is removed.
    dit = dit->second.empty() ? routes_.erase(dit) : std::next(dit);
  }
}

std::optional<std::string> VhostRouter::Lookup(std::string_view host, std::string_view path) const {
  // A path that does not start with '/' is looked up as "/", so only "/" locations can match it.
  if (path.empty() || path.front() != '/') path = "/";
  auto match = [&](const std::string& domain) -> std::optional<std::string> {
    auto dit = routes_.find(domain);
    if (dit == routes_.end()) return std::nullopt;
    const std::string* best = nullptr;
    std::size_t bestLen = 0;
    for (const auto& [loc, proxy] : dit->second) {
      // The strict ">" keeps the earlier of two equally long matches in map order.
      if (LocationMatches(loc, path) && (best == nullptr || loc.size() > bestLen)) {
        best = &proxy;
        bestLen = loc.size();
      }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  };
  std::string h = ToLower(host);
  if (auto p = match(h)) return p;
  // Wildcards replace exactly the first label.
  if (std::size_t dot = h.find('.'); dot != std::string::npos) {
    // For example, "a.b.example.org" tries "*.b.example.org" but never "*.example.org".
    if (auto p = match("*" + h.substr(dot))) return p;
  }
  return std::nullopt;
}

}  // namespace kav::sandbox
