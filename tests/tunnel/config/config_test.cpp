/*
 * Tests the client configuration: environment-based defaults, plus Complete and Validate on the
 * common settings. It also covers parsing and serialising bandwidth quantities, and the per-type
 * proxy records with their defaults, validation, message round trip, cloning and equality.
 * Table-driven tests start each case from a fresh default or known-valid config, apply one change,
 * and compare the returned error message word for word. EnvVar sets or clears an environment
 * variable and restores it when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "tunnel/config/client_common.hpp"
#include "tunnel/config/proxy.hpp"

namespace kav::tunnel::config {
namespace {

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is copied before setenv or unsetenv run, because those calls may invalidate the
  // pointer getenv returned. A null value clears the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the earlier value, or removes the variable if it had none, so each test leaves the
  // environment as it found it.
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a raw pointer, so the name must outlive the object; only string literals are passed in
  // these tests.
  const char* name_;
  std::optional<std::string> old_;
};

// Only the lower-case http_proxy is read. With it set, HTTPProxy copies it; with only HTTP_PROXY
// set, HTTPProxy stays empty. The second block also pins every other default and checks that they
// validate.
TEST(ClientCommonConf, DefaultsAndLowerCaseProxyVariable) {
  {
    EnvVar lower("http_proxy", "http://proxy.example:3128");
    EnvVar upper("HTTP_PROXY", nullptr);
    EXPECT_EQ(GetDefaultClientConf().HTTPProxy, "http://proxy.example:3128");
  }
  {
    EnvVar lower("http_proxy", nullptr);
    EnvVar upper("HTTP_PROXY", "http://upper.example:3128");
    auto c = GetDefaultClientConf();
    EXPECT_EQ(c.HTTPProxy, "");
    EXPECT_EQ(c.ServerAddr, "0.0.0.0");
    EXPECT_EQ(c.ServerPort, 7000);
    EXPECT_EQ(c.AuthenticationMethod, "token");
    EXPECT_EQ(c.Token, "");
    EXPECT_EQ(c.Protocol, "tcp");
    EXPECT_EQ(c.LogLevel, "info");
    EXPECT_TRUE(c.TCPMux);
    EXPECT_TRUE(c.TLSEnable);
    EXPECT_TRUE(c.DisableCustomTLSFirstByte);
    EXPECT_TRUE(c.LoginFailExit);
    EXPECT_EQ(c.PoolCount, 1);
    EXPECT_EQ(c.HeartbeatInterval, 30);
    EXPECT_EQ(c.HeartbeatTimeout, 90);
    EXPECT_EQ(c.TCPMuxKeepaliveInterval, 60);
    EXPECT_EQ(c.DialServerTimeout, 10);
    EXPECT_EQ(c.DialServerKeepAlive, 7200);
    // Only the port of the STUN server is checked.
    EXPECT_TRUE(c.NatHoleSTUNServer.ends_with(":3478"));
    EXPECT_TRUE(c.Validate());
  }
}

// LogWay follows the latest LogFile: a path gives "file", the literal "console" gives "console".
// Running Complete twice on the same object shows it is recomputed each time.
TEST(ClientCommonConf, Complete) {
  auto c = GetDefaultClientConf();
  c.LogFile = "/var/log/kav.log";
  c.Complete();
  EXPECT_EQ(c.LogWay, "file");
  c.LogFile = "console";
  c.Complete();
  EXPECT_EQ(c.LogWay, "console");
}

// A heartbeat timeout below the interval is rejected unless either value is 0. Protocol names are
// case-sensitive. An include file is accepted when its directory exists, for absolute and relative
// paths alike; the file itself need not exist.
TEST(ClientCommonConf, Validate) {
  struct Case {
    const char* name;
    std::function<void(ClientCommonConf&)> change;
    std::string wantError;  // empty: valid
  } cases[] = {
      {"timeout below interval", [](auto& c) { c.HeartbeatInterval = 30, c.HeartbeatTimeout = 20; },
       "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval"},
      {"timeout 0 disables", [](auto& c) { c.HeartbeatInterval = 30, c.HeartbeatTimeout = 0; }, ""},
      {"interval 0 disables", [](auto& c) { c.HeartbeatInterval = 0, c.HeartbeatTimeout = 20; }, ""},
      {"wss", [](auto& c) { c.Protocol = "wss"; }, ""},
      {"WSS", [](auto& c) { c.Protocol = "WSS"; }, "invalid protocol"},
      {"include in existing folder", [](auto& c) { c.IncludeConfigFiles = {"/tmp/x.ini", "y.ini"}; }, ""},
      {"include in missing folder", [](auto& c) { c.IncludeConfigFiles = {"/nonexistent-kav/x.ini"}; },
       "include: directory of /nonexistent-kav/x.ini not exist"},
  };
  for (const auto& c : cases) {
    auto conf = GetDefaultClientConf();
    c.change(conf);
    std::ostringstream warnings;
    auto r = conf.Validate(warnings);
    if (c.wantError.empty()) {
      // gtest evaluates the streamed message, and so r.error(), only when the expectation fails,
      // that is, only when r holds an error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantError) << c.name;
    }
  }
}

// With TLS off, setting TLS files still validates, but each one adds one warning line, cert file
// first.
TEST(ClientCommonConf, TLSFileWarningsWhenTLSIsOff) {
  auto c = GetDefaultClientConf();
  c.TLSEnable = false;
  c.TLSCertFile = "c.pem";
  c.TLSTrustedCaFile = "ca.pem";
  std::ostringstream warnings;
  EXPECT_TRUE(c.Validate(warnings));
  EXPECT_EQ(warnings.str(),
            "WARNING! tls_cert_file is invalid when tls_enable is false\n"
            "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n");
}

// The number is everything before the unit, so an inner space breaks it, while outer whitespace is
// trimmed. Units are upper-case and required; fractions and negatives are allowed. For example,
// "0.5KB" is 0.5 × 1024 = 512 bytes and "1.5MB" is 1.5 × 1048576 = 1572864. String() keeps the
// unit as given.
TEST(BandwidthQuantity, Parse) {
  struct Case {
    std::string in;
    std::int64_t bytes;
    std::string text;
    std::string err;
  } cases[] = {
      {"10MB", 10485760, "10MB", ""},
      {"0.5KB", 512, "0.5KB", ""},
      {"1.5MB", 1572864, "1.5MB", ""},
      {"  2KB\t", 2048, "2KB", ""},
      {"-1KB", -1024, "-1KB", ""},
      {"10 KB", 0, "", "parse number \"10 \": invalid syntax"},
      {"10mb", 0, "", "unit not support"},
      {"10", 0, "", "unit not support"},
      {"KB", 0, "", "parse number \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    BandwidthQuantity q;
    auto r = q.UnmarshalString(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(q.Bytes(), c.bytes) << c.in;
      EXPECT_EQ(q.String(), c.text) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

// A failed parse keeps the old value, and an all-blank string succeeds without changing it.
// Equality compares bytes, so "1024KB" equals "1MB". The free Equal treats two nulls as equal and
// null versus non-null as unequal. From JSON, a string parses, null is accepted and changes
// nothing, and a number is rejected.
TEST(BandwidthQuantity, KeepsValueOnFailureEqualityAndJSON) {
  BandwidthQuantity q;
  ASSERT_TRUE(q.UnmarshalString("1MB"));
  EXPECT_FALSE(q.UnmarshalString("1GB"));
  EXPECT_TRUE(q.UnmarshalString("   "));
  EXPECT_EQ(q.Bytes(), 1048576);
  EXPECT_EQ(q.String(), "1MB");

  auto k = NewBandwidthQuantity("1024KB").value();
  EXPECT_TRUE(q.Equal(k));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&q, nullptr));
  EXPECT_TRUE(Equal(&q, &k));

  EXPECT_EQ(json::Marshal(q.ToJSON()), "\"1MB\"");
  BandwidthQuantity j;
  ASSERT_TRUE(j.FromJSON(json::Unmarshal("\"2KB\"").value()));
  EXPECT_EQ(j.Bytes(), 2048);
  ASSERT_TRUE(j.FromJSON(json::Value(nullptr)));
  EXPECT_EQ(j.Bytes(), 2048);
  EXPECT_FALSE(j.FromJSON(json::Value(5)));
}

// Each of the 8 type names yields a record of the matching class, with its type set and LocalIP
// and BandwidthLimitMode defaulted; an unknown name yields nullptr.
TEST(ProxyConf, TypeTableAndDefaults) {
  for (const auto& name : ProxyTypes()) {
    auto conf = NewConfByType(name);
    ASSERT_TRUE(conf) << name;
    const auto& base = conf->GetBaseConfig();
    EXPECT_EQ(base.ProxyType, name);
    EXPECT_EQ(base.LocalIP, "127.0.0.1");
    EXPECT_EQ(base.BandwidthLimitMode, "client");
  }
  EXPECT_EQ(ProxyTypes().size(), 8u);
  EXPECT_TRUE(dynamic_cast<TCPProxyConf*>(NewConfByType("tcp").get()));
  EXPECT_TRUE(dynamic_cast<HTTPProxyConf*>(NewConfByType("http").get()));
  EXPECT_EQ(NewConfByType("ftp"), nullptr);

  HTTPProxyConf http;
  http.ProxyName = "p";
  http.Plugin = "static_file";
  http.PluginParams = {{"a", "b"}};
  http.LocalPort = 80;
  http.UseEncryption = true;
  // SetDefaultValues resets the local-service fields (IP, port, plugin and its params) but keeps
  // unrelated ones such as UseEncryption.
  http.SetDefaultValues();
  EXPECT_EQ(http.LocalIP, "127.0.0.1");
  EXPECT_EQ(http.LocalPort, 0);
  EXPECT_EQ(http.Plugin, "");
  EXPECT_TRUE(http.PluginParams.empty());
  EXPECT_TRUE(http.UseEncryption);  // the rest stays
}

// Each case breaks one field of a valid HTTP config, so only that field's message is expected.
// With a plugin set, an empty LocalIP and port 0 pass. HTTP needs custom_domains or subdomain; TCP
// has no such rule.
TEST(ProxyConf, ValidateForClient) {
  auto valid = [] {
    HTTPProxyConf c;
    c.SetDefaultValues();
    c.LocalPort = 3000;
    c.CustomDomains = {"x.example"};
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(HTTPProxyConf&)> change;
    std::string err;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"proxy protocol v3", [](auto& c) { c.ProxyProtocolVersion = "v3"; }, "no support proxy protocol version: v3"},
      {"proxy protocol v2", [](auto& c) { c.ProxyProtocolVersion = "v2"; }, ""},
      {"empty mode", [](auto& c) { c.BandwidthLimitMode = ""; }, "bandwidth_limit_mode should be client or server"},
      {"no local ip", [](auto& c) { c.LocalIP = ""; }, "local ip or plugin is required"},
      {"port 0", [](auto& c) { c.LocalPort = 0; }, "error local_port"},
      {"plugin instead", [](auto& c) { c.LocalIP = "", c.LocalPort = 0, c.Plugin = "x"; }, ""},
      {"http check no url", [](auto& c) { c.HealthCheckType = "http"; },
       "health_check_url is required for health check type 'http'"},
      {"tcp check", [](auto& c) { c.HealthCheckType = "tcp"; }, ""},
      {"udp check", [](auto& c) { c.HealthCheckType = "udp"; }, "unsupport health check type"},
      {"no domain", [](auto& c) { c.CustomDomains.clear(); },
       "custom_domains and subdomain should set at least one of them"},
      {"subdomain only", [](auto& c) { c.CustomDomains.clear(), c.SubDomain = "s"; }, ""},
  };
  for (const auto& c : cases) {
    auto conf = valid();
    c.change(conf);
    auto r = conf.ValidateForClient();
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
  TCPProxyConf tcp;
  tcp.SetDefaultValues();
  tcp.LocalPort = 22;
  EXPECT_TRUE(tcp.ValidateForClient());  // no domain rule for tcp
}

// For TCP, bandwidth_limit reaches the JSON while the "client" mode does not appear in it. In
// "server" mode the mode is set on the message, and UnmarshalFromMsg restores port, limit and mode
// from it.
TEST(ProxyConf, MarshalToMsg) {
  // What the tunnel commands build: only name, type and one domain go out.
  HTTPProxyConf http;
  http.ProxyName = "0d7c";
  http.ProxyType = "http";
  http.LocalIP = "127.0.0.1";
  http.LocalPort = 3000;
  http.ProxyProtocolVersion = "v2";
  http.CustomDomains = {"0d7c.tunnel.example"};
  msg::NewProxy m;
  http.MarshalToMsg(m);
  EXPECT_EQ(json::Marshal(msg::ToJSON(m)),
            R"({"proxy_name":"0d7c","proxy_type":"http","custom_domains":["0d7c.tunnel.example"]})");

  TCPProxyConf tcp;
  tcp.ProxyName = "t";
  tcp.ProxyType = "tcp";
  tcp.RemotePort = 6000;
  tcp.BandwidthLimitMode = "client";
  ASSERT_TRUE(tcp.BandwidthLimit.UnmarshalString("1MB"));
  msg::NewProxy t;
  tcp.MarshalToMsg(t);
  EXPECT_EQ(json::Marshal(msg::ToJSON(t)),
            R"({"proxy_name":"t","proxy_type":"tcp","bandwidth_limit":"1MB","remote_port":6000})");
  tcp.BandwidthLimitMode = "server";
  msg::NewProxy s;
  tcp.MarshalToMsg(s);
  EXPECT_EQ(s.BandwidthLimitMode, "server");

  TCPProxyConf back;
  back.UnmarshalFromMsg(s);
  EXPECT_EQ(back.RemotePort, 6000);
  EXPECT_EQ(back.BandwidthLimit, tcp.BandwidthLimit);
  EXPECT_EQ(back.BandwidthLimitMode, "server");
}

TEST(ProxyConf, CloneAndDeepEqual) {
  HTTPProxyConf a;
  a.ProxyName = "p";
  a.CustomDomains = {"x"};
  // Clone returns an independent copy, so changes to it never reach a.
  auto b = a.Clone();
  EXPECT_TRUE(a.Equal(*b));
  // Clone returns the base type, and Headers exists only on HTTPProxyConf, hence the cast.
  static_cast<HTTPProxyConf&>(*b).Headers["X"] = "1";
  EXPECT_FALSE(a.Equal(*b));
  auto c = a.Clone();
  c->GetBaseConfig().LocalPort = 1;  // a field of the embedded local-service part
  EXPECT_FALSE(a.Equal(*c));
  TCPProxyConf t;
  t.ProxyName = "p";
  HTTPProxyConf h;
  h.ProxyName = "p";
  // Equal compares those deep fields, and a TCP record and an HTTP record with the same name still
  // compare unequal.
  EXPECT_FALSE(t.Equal(h));  // different record types
}

}  // namespace
}  // namespace kav::tunnel::config
