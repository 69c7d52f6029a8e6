#include "tunnel/transport/ntlm.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kav::tunnel::transport::ntlm {
namespace {

template <class C>
std::string Hex(const C& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(NTLMTest, MD4MatchesTheRFCTestSuite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Hex(MD4(in)), want) << in;
}

// The NTLMv2 example of the protocol's documentation: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..aa, time 0, target
// info naming domain "Domain" and server "Server".
Challenge PublishedChallenge() {
  Challenge c;
  c.flags = 0xe28a8233;
  auto sc = FromHex("0123456789abcdef");
  std::copy(sc.begin(), sc.end(), c.serverChallenge.begin());
  c.targetInfo = FromHex(
      "02000c00" "44006f006d00610069006e00"  // MsvAvNbDomainName "Domain"
      "01000c00" "530065007200760065007200"  // MsvAvNbComputerName "Server"
      "00000000");                           // MsvAvEOL
  return c;
}

TEST(NTLMTest, NTLMv2ResponsesMatchThePublishedExample) {
  EXPECT_EQ(Hex(NTHash("Password")), "a4f49c406510bdcab6824ee7c30fd852");
  EXPECT_EQ(Hex(NTOWFv2("Password", "User", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
  std::array<std::uint8_t, 8> client;
  client.fill(0xaa);
  auto r = ComputeResponses(PublishedChallenge(), "User", "Domain", "Password", client, 0);
  EXPECT_EQ(Hex(Bytes(r.nt.begin(), r.nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(Hex(r.lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(Hex(r.sessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // The client blob: version 1.1, time, client challenge, target info.
  EXPECT_EQ(Hex(Bytes(r.nt.begin() + 16, r.nt.begin() + 44)),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
}

TEST(NTLMTest, AuthenticateMessageCarriesTheResponsesAndNames) {
  auto c = PublishedChallenge();
  std::array<std::uint8_t, 8> client;
  client.fill(0xaa);
  auto m = AuthenticateMessage(c, {"Domain\\User", "Password"}, client, 0);
  ASSERT_GE(m.size(), 72u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(U32(m, 8), 3u);
  auto field = [&](int i) {
    std::size_t len = U16(m, 12 + 8 * i), off = U32(m, 16 + 8 * i);
    return Bytes(m.begin() + off, m.begin() + off + len);
  };
  auto want = ComputeResponses(c, "User", "Domain", "Password", client, 0);
  EXPECT_EQ(field(0), want.lm);
  EXPECT_EQ(field(1), want.nt);
  EXPECT_EQ(field(2), UTF16LE("Domain"));
  EXPECT_EQ(field(3), UTF16LE("User"));
}

TEST(NTLMTest, ChallengeParsingFindsTheTimestampAndRejectsBadInput) {
  Bytes msg = FromHex("4e544c4d53535000" "02000000" "0c000c0030000000" "35828ae2" "0123456789abcdef"
                      "0000000000000000" "1c001c003c000000");
  Bytes name = UTF16LE("Server");
  msg.insert(msg.end(), name.begin(), name.end());
  // Target info: a timestamp, then EOL.
  Bytes ti = FromHex("07000800" "0102030405060708" "00000000");
  ti.resize(28, 0);
  msg.insert(msg.end(), ti.begin(), ti.end());
  auto c = ParseChallenge(msg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Hex(c->serverChallenge), "0123456789abcdef");
  ASSERT_TRUE(c->timestamp);
  EXPECT_EQ(*c->timestamp, 0x0807060504030201ull);
  // With a server timestamp the LM response is all zeros.
  std::array<std::uint8_t, 8> client{};
  EXPECT_EQ(ComputeResponses(*c, "u", "", "p", client, 1).lm, Bytes(24, 0));

  Bytes shortMsg(msg.begin(), msg.begin() + 20);
  EXPECT_FALSE(ParseChallenge(shortMsg));
  Bytes wrongType = msg;
  wrongType[8] = 1;
  EXPECT_FALSE(ParseChallenge(wrongType));
  Bytes outOfBounds = msg;
  outOfBounds[44] = 0xf0;  // target info offset past the end
  EXPECT_FALSE(ParseChallenge(outOfBounds));
}

TEST(NTLMTest, NegotiateMessageAsksForNTLMWithUnicode) {
  auto m = NegotiateMessage();
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(U32(m, 8), 1u);
  auto flags = U32(m, 12);
  EXPECT_TRUE(flags & 0x00000001);  // unicode
  EXPECT_TRUE(flags & 0x00000200);  // NTLM
}

}  // namespace
}  // namespace kav::tunnel::transport::ntlm
