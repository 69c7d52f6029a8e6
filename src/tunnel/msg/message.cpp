/*
 * Converts each control record to and from JSON. Encoding builds an object through Obj, which
 * leaves out empty strings, false, zero and empty lists and maps, and decoding reads the same keys
 * through json::Reader, so a field left out on encoding keeps its prior value on decoding. Both
 * directions dispatch with std::visit on the Message variant, with catch-all templates for records
 * that have no fields, and kNames gives each alternative its name by index.
 */
#include "tunnel/msg/message.hpp"

#include <type_traits>

namespace kav::tunnel::msg {

namespace {

// Builds one object in field order, leaving out empty values.
class Obj {
 public:
  // Each setter writes only a non-default value, so a record with RemotePort 0 and UseEncryption
  // false has neither "remote_port" nor "use_encryption" in its JSON.
  Obj& Str(const char* key, const std::string& v) {
    if (!v.empty()) v_[key] = v;
    return *this;
  }
  // false is the default, so it is left out like the empty string.
  Obj& Bool(const char* key, bool v) {
    if (v) v_[key] = true;
    return *this;
  }
  // Serves the int64 counts and timestamps and the uint16 ports of StartWorkConn alike.
  template <class T>
    requires std::is_integral_v<T>
  Obj& Int(const char* key, T v) {
    if (v != 0) v_[key] = v;
    return *this;
  }
  Obj& List(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) v_[key] = v;
    return *this;
  }
  Obj& Map(const char* key, const StringMap& v) {
    if (v.empty()) return *this;
    // Entries become a nested JSON object of strings, not an array of pairs.
    json::Value m = json::Value::object();
    for (const auto& [k, e] : v) m[k] = e;  // std::map: ascending byte order
    v_[key] = std::move(m);
    return *this;
  }
  // Moves the object out, so each Obj yields one value; every Encode builds a fresh one.
  json::Value Done() { return std::move(v_); }

 private:
  json::Value v_ = json::Value::object();
};

// Key spellings and order here must match the Get calls of the Decode for the same record, or a
// field sent will not be read back.
json::Value Encode(const Login& m) {
  return Obj()
      .Str("version", m.Version)
      .Str("hostname", m.Hostname)
      .Str("os", m.Os)
      .Str("arch", m.Arch)
      .Str("user", m.User)
      .Str("privilege_key", m.PrivilegeKey)
      .Int("timestamp", m.Timestamp)
      .Str("run_id", m.RunID)
      .Map("metas", m.Metas)
      .Int("pool_count", m.PoolCount)
      .Done();
}
json::Value Encode(const LoginResp& m) {
  return Obj().Str("version", m.Version).Str("run_id", m.RunID).Str("error", m.Error).Done();
}
json::Value Encode(const NewProxy& m) {
  return Obj()
      .Str("proxy_name", m.ProxyName)
      .Str("proxy_type", m.ProxyType)
      .Bool("use_encryption", m.UseEncryption)
      .Bool("use_compression", m.UseCompression)
      .Str("bandwidth_limit", m.BandwidthLimit)
      .Str("bandwidth_limit_mode", m.BandwidthLimitMode)
      .Str("group", m.Group)
      .Str("group_key", m.GroupKey)
      .Map("metas", m.Metas)
      .Int("remote_port", m.RemotePort)
      .List("custom_domains", m.CustomDomains)
      .Str("subdomain", m.SubDomain)
      .List("locations", m.Locations)
      .Str("http_user", m.HTTPUser)
      .Str("http_pwd", m.HTTPPwd)
      .Str("host_header_rewrite", m.HostHeaderRewrite)
      .Map("headers", m.Headers)
      .Str("route_by_http_user", m.RouteByHTTPUser)
      .Str("sk", m.Sk)
      .List("allow_users", m.AllowUsers)
      .Str("multiplexer", m.Multiplexer)
      .Done();
}
json::Value Encode(const NewProxyResp& m) {
  return Obj()
      .Str("proxy_name", m.ProxyName)
      .Str("remote_addr", m.RemoteAddr)
      .Str("error", m.Error)
      .Done();
}
json::Value Encode(const CloseProxy& m) { return Obj().Str("proxy_name", m.ProxyName).Done(); }
json::Value Encode(const NewWorkConn& m) {
  return Obj()
      .Str("run_id", m.RunID)
      .Str("privilege_key", m.PrivilegeKey)
      .Int("timestamp", m.Timestamp)
      .Done();
}
json::Value Encode(const StartWorkConn& m) {
  return Obj()
      .Str("proxy_name", m.ProxyName)
      .Str("src_addr", m.SrcAddr)
      .Str("dst_addr", m.DstAddr)
      .Int("src_port", m.SrcPort)
      .Int("dst_port", m.DstPort)
      .Str("error", m.Error)
      .Done();
}
json::Value Encode(const Ping& m) {
  return Obj().Str("privilege_key", m.PrivilegeKey).Int("timestamp", m.Timestamp).Done();
}
json::Value Encode(const Pong& m) { return Obj().Str("error", m.Error).Done(); }
json::Value Encode(const NatHoleResp& m) {
  return Obj().Str("transaction_id", m.TransactionID).Done();
}
// Chosen for records without their own overload, all of them field-less, so they encode as the
// empty object.
template <class T>
json::Value Encode(const T&) {
  return json::Value::object();
}

// Fields are read in place: a key absent from the JSON leaves the field as the caller had it, not
// reset to its default.
Result<void> Decode(json::Reader& r, Login& m) {
  return r.Get("version", m.Version)
      .Get("hostname", m.Hostname)
      .Get("os", m.Os)
      .Get("arch", m.Arch)
      .Get("user", m.User)
      .Get("privilege_key", m.PrivilegeKey)
      .Get("timestamp", m.Timestamp)
      .Get("run_id", m.RunID)
      .Get("metas", m.Metas)
      .Get("pool_count", m.PoolCount)
      .Done();
}
Result<void> Decode(json::Reader& r, LoginResp& m) {
  return r.Get("version", m.Version).Get("run_id", m.RunID).Get("error", m.Error).Done();
}
Result<void> Decode(json::Reader& r, NewProxy& m) {
  return r.Get("proxy_name", m.ProxyName)
      .Get("proxy_type", m.ProxyType)
      .Get("use_encryption", m.UseEncryption)
      .Get("use_compression", m.UseCompression)
      .Get("bandwidth_limit", m.BandwidthLimit)
      .Get("bandwidth_limit_mode", m.BandwidthLimitMode)
      .Get("group", m.Group)
      .Get("group_key", m.GroupKey)
      .Get("metas", m.Metas)
      .Get("remote_port", m.RemotePort)
      .Get("custom_domains", m.CustomDomains)
      .Get("subdomain", m.SubDomain)
      .Get("locations", m.Locations)
      .Get("http_user", m.HTTPUser)
      .Get("http_pwd", m.HTTPPwd)
      .Get("host_header_rewrite", m.HostHeaderRewrite)
      .Get("headers", m.Headers)
      .Get("route_by_http_user", m.RouteByHTTPUser)
      .Get("sk", m.Sk)
      .Get("allow_users", m.AllowUsers)
      .Get("multiplexer", m.Multiplexer)
      .Done();
}
Result<void> Decode(json::Reader& r, NewProxyResp& m) {
  return r.Get("proxy_name", m.ProxyName)
      .Get("remote_addr", m.RemoteAddr)
      .Get("error", m.Error)
      .Done();
}
Result<void> Decode(json::Reader& r, CloseProxy& m) {
  return r.Get("proxy_name", m.ProxyName).Done();
}
Result<void> Decode(json::Reader& r, NewWorkConn& m) {
  return r.Get("run_id", m.RunID)
      .Get("privilege_key", m.PrivilegeKey)
      .Get("timestamp", m.Timestamp)
      .Done();
}
Result<void> Decode(json::Reader& r, StartWorkConn& m) {
  return r.Get("proxy_name", m.ProxyName)
      .Get("src_addr", m.SrcAddr)
      .Get("dst_addr", m.DstAddr)
      .Get("src_port", m.SrcPort)
      .Get("dst_port", m.DstPort)
      .Get("error", m.Error)
      .Done();
}
Result<void> Decode(json::Reader& r, Ping& m) {
  return r.Get("privilege_key", m.PrivilegeKey).Get("timestamp", m.Timestamp).Done();
}
Result<void> Decode(json::Reader& r, Pong& m) { return r.Get("error", m.Error).Done(); }
Result<void> Decode(json::Reader& r, NatHoleResp& m) {
  return r.Get("transaction_id", m.TransactionID).Done();
}
// Field-less records only finish the reader; whatever keys the object holds are not read into
// anything.
template <class T>
Result<void> Decode(json::Reader& r, T&) {
  return r.Done();
}

// Entries follow the order of Message's alternatives; TypeName indexes this array by variant
// index, so index 15 gives "NatHoleResp".
constexpr const char* kNames[] = {
    "Login",          "LoginResp",      "NewProxy",    "NewProxyResp",       "CloseProxy",
    "NewWorkConn",    "ReqWorkConn",    "StartWorkConn", "Ping",             "Pong",
    "NewVisitorConn", "NewVisitorConnResp", "UDPPacket", "NatHoleVisitor",   "NatHoleClient",
    "NatHoleResp",    "NatHoleSid",     "NatHoleReport"};
// Checks the count only; a reordering of names or alternatives still compiles but mislabels
// records.
static_assert(std::size(kNames) == std::variant_size_v<Message>);

}  // namespace

const char* TypeName(const Message& m) { return kNames[m.index()]; }

json::Value ToJSON(const Message& m) {
  // The record's dynamic type picks the Encode overload; the generic lambda is instantiated once
  // per alternative.
  return std::visit([](const auto& rec) { return Encode(rec); }, m);
}

Result<void> FromJSON(const json::Value& v, Message& out) {
  // The alternative out holds, not the JSON, decides which record is decoded; its name labels the
  // reader's errors.
  json::Reader r(v, TypeName(out));
  return std::visit([&](auto& rec) { return Decode(r, rec); }, out);
}

}  // namespace kav::tunnel::msg
