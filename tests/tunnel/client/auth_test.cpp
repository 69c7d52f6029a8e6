/*
 * Pins the tunnel client's authentication. The key is a digest of the token followed by the
 * timestamp's decimal digits, checked against fixed reference digests that include an empty token
 * and a negative timestamp. The token setter always stamps the login message, and stamps pings and
 * new work connections only when the base config asks for them. An unknown method name fails
 * construction with a quoted message.
 */
#include "tunnel/client/auth.hpp"

#include <gtest/gtest.h>

namespace kav::tunnel::client {
namespace {

TEST(AuthTest, AuthKeyIsMD5OfTokenThenTimestampDigits) {
  // Reference digests from md5sum: printf '%s' 1700000000 | md5sum, etc.
  EXPECT_EQ(GetAuthKey("", 1700000000), "240daaba085d3fe8e5bb2c9f36a0ffa8");
  EXPECT_EQ(GetAuthKey("secret", 1700000000), "e3a695db849e21bae04f9af27c581dcc");
  EXPECT_EQ(GetAuthKey("", -5), "471d42c5575b8993fb68dbf7015a6c3d");
}

TEST(AuthTest, TokenSetterFillsLoginAndOnlyTheConfiguredOthers) {
  config::BaseConfig base;
  auto setter = NewAuthSetter(base, {}, {"tok"});
  ASSERT_TRUE(setter);
  msg::Login login;
  login.Timestamp = 42;
  ASSERT_TRUE((*setter)->SetLogin(login));
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("tok", 42));

  msg::Ping ping;
  msg::NewWorkConn nwc;
  ASSERT_TRUE((*setter)->SetPing(ping));
  ASSERT_TRUE((*setter)->SetNewWorkConn(nwc));
  // Without those options the setter leaves these messages exactly as default-constructed.
  EXPECT_EQ(ping, msg::Ping{});
  EXPECT_EQ(nwc, msg::NewWorkConn{});

  base.AuthenticateHeartBeats = base.AuthenticateNewWorkConns = true;
  auto both = NewAuthSetter(base, {}, {"tok"});
  ASSERT_TRUE((*both)->SetPing(ping));
  ASSERT_TRUE((*both)->SetNewWorkConn(nwc));
  // The setter fills Timestamp itself, replacing the zero left from the first round.
  EXPECT_GT(ping.Timestamp, 1700000000);
  EXPECT_EQ(ping.PrivilegeKey, GetAuthKey("tok", ping.Timestamp));
  EXPECT_EQ(nwc.PrivilegeKey, GetAuthKey("tok", nwc.Timestamp));
}

TEST(AuthTest, UnknownMethodFails) {
  config::BaseConfig base;
  base.AuthenticationMethod = "magic";
  auto s = NewAuthSetter(base, {}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "wrong authentication method: 'magic'");
}

}  // namespace
}  // namespace kav::tunnel::client
