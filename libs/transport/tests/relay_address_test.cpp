/*
 * Runs tables of inputs and expected results through the functions that turn a relay setting and a
 * base address into the address to use. A setting is trimmed first, a base address yields a
 * WebSocket URL, one function chooses between the two, and a TCP address loses its scheme. A
 * failing row prints its input.
 */
#include "ty/transport/relay_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ty::transport {
namespace {

TEST(RelayAddress, ConfiguredRelayUrl) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;  // nullopt: a blank setting
  };
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt},
           {" \t\n\u3000", std::nullopt},
           {"/", ""},
           {"///", ""},
           {"  wss://relay.example/v1/relay//  ", "wss://relay.example/v1/relay"},
           {"tcp://10.0.0.1:7000", "tcp://10.0.0.1:7000"},
       }) {
    auto url = configured_relay_url(c.input);
    // An empty string is a different result from none: "/" gives "", while a setting of blanks
    // gives nullopt.
    if (c.expected) {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(*url, *c.expected) << c.input;
    } else {
      EXPECT_FALSE(url) << c.input;
    }
  }
}

TEST(RelayAddress, RelayWsUrl) {
  struct Case {
    std::string base;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.example", "wss://api.example/v1/relay"},
           {"https://api.example/", "wss://api.example/v1/relay"},
           {"https://api.example/tessary", "wss://api.example/tessary/v1/relay"},
           {" http://127.0.0.1:8443// ", "ws://127.0.0.1:8443/v1/relay"},
           {"https://", std::nullopt},  // "https:" is left once the slashes go
           {"HTTPS://api.example", std::nullopt},
           {"ftp://api.example", std::nullopt},
           {"   ", std::nullopt},
       }) {
    EXPECT_EQ(relay_ws_url(c.base), c.expected) << c.base;
  }
}

TEST(RelayAddress, ChooseRelayAddress) {
  struct Case {
    std::string setting;
    std::string base;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {" tcp://10.0.0.2:7000 ", "https://api.example", "tcp://10.0.0.2:7000"},
           {"", "https://api.example/", "wss://api.example/v1/relay"},
           {"\t", "file:///tmp", ""},
       }) {
    EXPECT_EQ(choose_relay_address(c.setting, c.base), c.expected) << c.setting << " / " << c.base;
  }
}

TEST(RelayAddress, ParseTcpRelayAddr) {
  struct Case {
    std::string address;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"tcp://", std::nullopt},
           {"relay://relay.example:7000/", "relay.example:7000"},
           {"tcp://10.0.0.2:7000", "10.0.0.2:7000"},
           {"10.0.0.2:7000", "10.0.0.2:7000"},
           {"tcp://relay://h:1", "relay://h:1"},  // only one prefix goes
           {"relay.example", std::nullopt},
           {"", std::nullopt},
           {"WSS://relay.example:443", "WSS://relay.example:443"},
       }) {
    EXPECT_EQ(parse_tcp_relay_addr(c.address), c.expected) << c.address;
  }
}

}  // namespace
}  // namespace ty::transport
