/*
 * Sends Kubernetes API requests through the shared HTTP client and turns failing answers into
 * errors worded as other Kubernetes clients word them. Create, List, Get and Delete check the
 * namespace and name, build the path from the Resource's prefix and plural, and hand the request
 * to call. call sends it, maps a status outside 200–299 to an error through apiError, and parses
 * the JSON. Error kinds are 'kube:' plus the Status reason, which IsNotFound and IsAlreadyExists
 * test.
 */
#include "kube/client.hpp"

#include "base/strings.hpp"
#include "kube/base64.hpp"

namespace kav::kube {

namespace {

// A namespace or name becomes one segment of the request path. It is percent-encoded
// there (http::PathEscape), so "?", "#", blanks and non-ASCII stay inside it; but the API
// server decodes the path before it splits it, so an encoded "/" would still cut it, and
// "." and ".." would be removed with the segment before them: those are refused, as "%",
// which no object name holds.
Result<void> checkSegment(std::string_view what, const std::string& value) {
  // Every problem is collected, so 'a/%' reports both '/' and '%' in one error.
  std::vector<std::string> problems;
  if (value == "." || value == "..") problems.push_back(fmt::format("may not be '{}'", value));
  if (value.find('/') != std::string::npos) problems.push_back("may not contain '/'");
  if (value.find('%') != std::string::npos) problems.push_back("may not contain '%'");
  if (problems.empty()) return {};
  return Errorf("invalid {} {}: [{}]", what, Quote(value), Join(problems, ", "));
}

// The message other Kubernetes clients give for an error answer without a Status. The
// body is the server's: shown with its controls escaped (Quote escapes them too).
std::string messageForCode(int code, const std::string& body) {
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      // 403 and 415 pass the escaped body on as the message; a 403 with an empty body gives
      // 'forbidden'.
      return body.empty() ? "forbidden" : EscapeControls(body);
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 409:
      return "the server reported a conflict";
    case 415:
      return EscapeControls(body);
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the "
             "request";
    default:
      break;
  }
  // Other codes from 500 up quote the body, or 'unknown' when it is empty. Codes below 500 get a
  // generic message with the number.
  if (code >= 500) {
    return fmt::format("an error on the server ({}) has prevented the request from succeeding",
                       Quote(body.empty() ? "unknown" : body));
  }
  return fmt::format(
      "the server responded with the status code {} but did not return more information", code);
}

std::string reasonForCode(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      // Codes without a name of their own are InternalError from 500 up and Unknown below.
      return code >= 500 ? "InternalError" : "Unknown";
  }
}

// An answer of 300 or more: the Status object's message and reason when the body is one.
Error apiError(const http::Response& resp, std::string_view verb, const Resource& r,
               const std::string& name) {
  if (auto v = json::Unmarshal(resp.Body); v && v->is_object()) {
    std::string kind, message, reason;
    std::int32_t code = 0;
    // When the read fails or kind is not 'Status', the body is handled as plain text below.
    auto read = json::Reader(*v, "Status")
                    .Get("kind", kind)
                    .Get("message", message)
                    .Get("reason", reason)
                    .Get("code", code)
                    .Done();
    if (read && kind == "Status") {
      // A Status without code, reason or message takes them from the HTTP answer: code 0 becomes
      // the response status, a 404 gets reason NotFound, and an empty message gets the wording for
      // the code.
      if (code == 0) code = resp.Status;
      if (reason.empty() && code == 404) reason = "NotFound";
      if (message.empty()) message = messageForCode(code, "");
      // The server's words end up on the user's terminal: controls are shown as escapes.
      return Error(EscapeControls(message), ReasonKind(reason.empty() ? "Unknown" : reason));
    }
  }
  std::string body(TrimSpace(resp.Body));
  // The body is cut to 2048 bytes plus '...', so a large body does not flood the message.
  if (body.size() > 2048) body = body.substr(0, 2048) + "...";
  // The context names the verb, the resource and the object: a 404 on Get gives 'the server could
  // not find the requested resource (get deployments.apps web)'.
  std::string what = fmt::format("{} {}", verb, r.Qualified);
  if (!name.empty()) what += " " + name;
  return Error(fmt::format("{} ({})", messageForCode(resp.Status, body), what),
               ReasonKind(reasonForCode(resp.Status)));
}

std::string collectionPath(const Resource& r, const std::string& ns) {
  std::string path(r.Prefix);
  // Deployments in 'prod' give '/apis/apps/v1/namespaces/prod/deployments'; without a namespace
  // the path is '/apis/apps/v1/deployments'.
  if (!ns.empty()) path += "/namespaces/" + http::PathEscape(ns);
  path += "/";
  path += r.Plural;
  return path;
}

}  // namespace

std::string ReasonKind(std::string_view reason) { return fmt::format("kube:{}", reason); }
bool IsNotFound(const Error& err) { return err.Is(ReasonKind("NotFound")); }
bool IsAlreadyExists(const Error& err) { return err.Is(ReasonKind("AlreadyExists")); }

Result<json::Value> Clientset::call(const Resource& r, std::string_view verb,
                                    const std::string& name, http::Request req) {
  req.Header.Set("Accept", "application/json, */*");
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  // Transport errors pass through unchanged. Any status outside 200–299, redirects included,
  // becomes an API error.
  if (resp->Status < 200 || resp->Status > 299) return Fail(apiError(*resp, verb, r, name));
  // An empty or blank body gives a default json::Value instead of a parse error.
  if (TrimSpace(resp->Body).empty()) return json::Value();
  auto v = json::Unmarshal(resp->Body);
  if (!v) return Errorf("decode {} response: {}", r.Qualified, v.error().Message());
  return v;
}

Result<json::Value> Clientset::Create(const Resource& r, const std::string& ns,
                                      const json::Value& object) {
  if (auto ok = checkSegment("namespace", ns); !ok) return Fail(ok.error());
  // Without a namespace the request would go to the cluster-wide collection.
  if (ns.empty()) return Errorf("an empty namespace may not be set during creation");
  return call(r, "post", "", http::Request::JSON("POST", collectionPath(r, ns), object));
}

Result<json::Value> Clientset::List(const Resource& r, const std::string& ns) {
  if (auto ok = checkSegment("namespace", ns); !ok) return Fail(ok.error());
  http::Request req;
  req.Method = "GET";
  req.Path = collectionPath(r, ns);
  return call(r, "get", "", std::move(req));
}

Result<json::Value> Clientset::Get(const Resource& r, const std::string& ns,
                                   const std::string& name) {
  if (auto ok = checkSegment("namespace", ns); !ok) return Fail(ok.error());
  // An empty name is refused because the path would then end at the collection itself.
  if (name.empty()) return Errorf("resource name may not be empty");
  if (auto ok = checkSegment("resource name", name); !ok) return Fail(ok.error());
  http::Request req;
  req.Method = "GET";
  req.Path = collectionPath(r, ns) + "/" + name;
  return call(r, "get", name, std::move(req));
}

Result<void> Clientset::Delete(const Resource& r, const std::string& ns, const std::string& name,
                               const DeleteOptions& opts) {
  if (auto ok = checkSegment("namespace", ns); !ok) return Fail(ok.error());
  if (name.empty()) return Errorf("resource name may not be empty");
  if (auto ok = checkSegment("resource name", name); !ok) return Fail(ok.error());
  // Delete needs a namespace: without one, the path would name an object of the cluster-wide
  // collection.
  if (ns.empty())
    return Errorf("an empty namespace may not be set when a resource name is provided");
  // The body is a DeleteOptions object of the resource's group version. propagationPolicy is left
  // out when it is empty, so the server's default applies.
  json::Value body = json::Value::object();
  body["kind"] = "DeleteOptions";
  body["apiVersion"] = r.GroupVersion;
  if (!opts.PropagationPolicy.empty()) body["propagationPolicy"] = opts.PropagationPolicy;
  auto done = call(
      r, "delete", name,
      http::Request::JSON("DELETE", collectionPath(r, ns) + "/" + http::PathEscape(name), body));
  // The server's answer body is dropped; only success or the error is returned.
  if (!done) return Fail(done.error());
  return {};
}

Result<Clientset> NewForConfig(const RestConfig& config) {
  http::Options o;
  o.BaseURL = config.Host;
  o.TLS.CAData = config.CAData;
  o.TLS.CertData = config.CertData;
  o.TLS.KeyData = config.KeyData;
  o.TLS.InsecureSkipVerify = config.Insecure;
  o.TLS.ServerName = config.TLSServerName;
  // A bearer token wins over basic authentication. A token of only whitespace counts as none,
  // while a username or a password alone is enough for basic authentication.
  if (!TrimSpace(config.BearerToken).empty()) {
    o.Token = config.BearerToken;
  } else if (!config.Username.empty() || !config.Password.empty()) {
    // The credentials are 'user:password' in base64: 'a' and 'b' give 'Basic YTpi'.
    o.DefaultHeader.Set("Authorization",
                        "Basic " + Base64Encode(config.Username + ":" + config.Password));
  }
  if (!config.ProxyURL.empty()) {
    // Names are resolved by a SOCKS5 proxy, not here.
    std::string proxy = config.ProxyURL;
    if (HasPrefix(proxy, "socks5://")) proxy = "socks5h://" + proxy.substr(9);
    o.Proxy = http::ProxyConfig{proxy, proxy, ""};
  }
  return Clientset(http::Client(std::move(o)));
}

}  // namespace kav::kube
