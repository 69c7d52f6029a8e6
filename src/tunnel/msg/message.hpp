#pragma once
// The catalogue of control messages exchanged with the tunnel server.
//
// Every record travels as one frame (see msg_ctl.hpp) whose body is the record as
// one compact JSON object: keys in field order, empty fields left out, map keys
// sorted, keys matched case-insensitively when no exact match exists.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kav::tunnel::msg {

using StringMap = std::map<std::string, std::string>;

struct Login {
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  std::string RunID;
  StringMap Metas;
  std::int64_t PoolCount = 0;
  bool operator==(const Login&) const = default;
};

struct LoginResp {
  std::string Version;
  std::string RunID;
  std::string Error;
  bool operator==(const LoginResp&) const = default;
};

struct NewProxy {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  std::int64_t RemotePort = 0;
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  std::string RouteByHTTPUser;
  std::string Sk;
  std::vector<std::string> AllowUsers;
  std::string Multiplexer;
  bool operator==(const NewProxy&) const = default;
};

struct NewProxyResp {
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
  bool operator==(const NewProxyResp&) const = default;
};

struct CloseProxy {
  std::string ProxyName;
  bool operator==(const CloseProxy&) const = default;
};

struct NewWorkConn {
  std::string RunID;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  bool operator==(const NewWorkConn&) const = default;
};

struct ReqWorkConn {
  bool operator==(const ReqWorkConn&) const = default;
};

struct StartWorkConn {
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::string Error;
  bool operator==(const StartWorkConn&) const = default;
};

struct Ping {
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::string Error;
  bool operator==(const Pong&) const = default;
};

// Records of features this program never configures: known by type byte so that the
// control session can ignore them, with only the field the dispatcher needs.
struct NewVisitorConn {
  bool operator==(const NewVisitorConn&) const = default;
};
struct NewVisitorConnResp {
  bool operator==(const NewVisitorConnResp&) const = default;
};
struct UDPPacket {
  bool operator==(const UDPPacket&) const = default;
};
struct NatHoleVisitor {
  bool operator==(const NatHoleVisitor&) const = default;
};
struct NatHoleClient {
  bool operator==(const NatHoleClient&) const = default;
};
struct NatHoleResp {
  std::string TransactionID;
  bool operator==(const NatHoleResp&) const = default;
};
struct NatHoleSid {
  bool operator==(const NatHoleSid&) const = default;
};
struct NatHoleReport {
  bool operator==(const NatHoleReport&) const = default;
};

/// A value of one record of the catalogue.
using Message = std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn,
                             ReqWorkConn, StartWorkConn, Ping, Pong, NewVisitorConn,
                             NewVisitorConnResp, UDPPacket, NatHoleVisitor, NatHoleClient,
                             NatHoleResp, NatHoleSid, NatHoleReport>;

/// The record's name ("Login", "NatHoleResp", ...), as used in decoding errors and
/// dispatch keys.
const char* TypeName(const Message& m);

/// JSON form of a record (compact object, empty fields left out).
json::Value ToJSON(const Message& m);

/// Decodes a JSON value into the record the caller holds. Absent keys leave fields
/// as they are; unknown keys are ignored; a wrong JSON type fails.
Result<void> FromJSON(const json::Value& v, Message& out);

/// The same for one record type, e.g. FromJSON(v, loginResp).
template <class T>
  requires requires(T t) { Message(t); }
Result<void> FromJSON(const json::Value& v, T& out) {
  Message m(std::move(out));
  auto r = FromJSON(v, m);
  out = std::move(std::get<T>(m));
  return r;
}

}  // namespace kav::tunnel::msg
