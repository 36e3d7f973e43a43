// The cluster IP agent's pieces in-process: masks, the reading of ipconfig's
// listing, netsh's arguments, and start's wait for the address with the
// fake tools and a pause that only counts.
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/ipaddr2.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"

using namespace kolvar;
using zundar::testing::read_file;

namespace {

TEST(IPAddr2Agent, PrefixLengthToMask) {
  struct Case {
    std::optional<std::string> cidr;
    std::optional<std::string> mask;
  } cases[] = {
      {"24", "255.255.255.0"},
      {"20", "255.255.240.0"},
      {"1", "128.0.0.0"},
      {"0", "0.0.0.0"},
      {"32", "255.255.255.255"},
      {"8", "255.0.0.0"},
      {"31", "255.255.255.254"},
      {"17", "255.255.128.0"},
      {"+16", "255.255.0.0"},
      {"-0", "0.0.0.0"},
      {"0024", "255.255.255.0"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"33", std::nullopt},
      {"-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"24 ", std::nullopt},
      {"+", std::nullopt},
      {"2.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(netmask_for(c.cidr), c.mask) << c.cidr.value_or("(none)");
}

TEST(IPAddr2Agent, ListingsOfSeveralAdapterKindsAndLanguages) {
  const std::string en = read_file(std::filesystem::path(KOLVAR_DATA) / "ipconfig_en.txt");
  const std::string de = read_file(std::filesystem::path(KOLVAR_DATA) / "ipconfig_de.txt");
  struct Case {
    const std::string& listing;
    const char* nic;
    const char* ip;
    bool shown;
  } cases[] = {
      {en, "Ethernet Instance 0", "10.0.0.5", true},
      {en, "Ethernet Instance 0", "10.0.0.50", true},  // a second address
      {en, "Ethernet Instance 0 2", "10.0.0.100", true},
      // A prefix of the name, another Ethernet adapter's address.
      {en, "Ethernet Instance", "10.0.0.5", false},
      {en, "Ethernet Instance 0", "10.0.0.100", false},
      {en, "ethernet instance 0", "10.0.0.5", false},
      // Addresses of Wi-Fi, tunnel and other adapters belong to none of ours,
      // not even to the Ethernet adapter listed before them.
      {en, "Ethernet Instance 0", "192.168.1.20", false},
      {en, "Wi-Fi", "192.168.1.20", false},
      {en, "Ethernet Instance 0", "172.16.5.5", false},
      {en, "VPN Cluster", "172.16.5.5", false},
      {en, "Ethernet Instance 0", "10.0.0.1", false},  // the gateway
      // German headers put the name at the same place.
      {de, "Ethernet", "192.168.178.30", true},
      {de,
       "Clusternetz \xC3\x9C"
       "bertragung",
       "10.1.0.7", true},
      {de,
       "Clusternetz \xC3\x9C"
       "bertragung",
       "192.168.178.44", false},
      {de, "Ethernet", "10.1.0.7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipconfig_shows(c.listing, c.nic, c.ip), c.shown) << c.nic << " " << c.ip;
  }
}

TEST(IPAddr2Agent, ListingLinesThatNameNoAdapter) {
  const std::string addr = "   IPv4 Address. . . . . . . . . . . : 10.0.0.5";
  struct Case {
    std::string listing;
    const char* nic;
    bool shown;
  } cases[] = {
      // Line feeds alone do as well as CRLF.
      {"Ethernet adapter LAN:\n\n" + addr + "\n", "LAN", true},
      // A value with trailing blanks is another text.
      {"Ethernet adapter LAN:\r\n" + addr + "  \r\n", "LAN", false},
      // No header yet.
      {addr + "\r\n", "LAN", false},
      // The last colon ends the name.
      {"Ethernet adapter LAN: 2:\r\n" + addr + "\r\n", "LAN: 2", true},
      // An Ethernet header too short to hold a name ends LAN all the same.
      {"Ethernet adapter LAN:\r\nEthernet:\r\n" + addr + "\r\n", "LAN", false},
      // A name that does not start on a character boundary is no name.
      {"Ethernet adapter LAN:\r\nEthernet adapter\xC3\xA9x:\r\n" + addr + "\r\n", "LAN", false},
      {"Ethernet adapter\xC3\xA9x:\r\n" + addr + "\r\n", "\xA9x", false},
      // A wireless adapter after an Ethernet one.
      {"Ethernet adapter LAN:\r\n\r\nWireless LAN adapter WLAN:\r\n\r\n" + addr + "\r\n", "LAN",
       false},
      // Blank lines and indented lines do not end an adapter.
      {"Ethernet adapter LAN:\r\n\r\n   Media State . . : up\r\n\r\n" + addr + "\r\n", "LAN", true},
      // An address line needs "IPv4" and " : ".
      {"Ethernet adapter LAN:\r\n   Address. . . . : 10.0.0.5\r\n", "LAN", false},
      {"Ethernet adapter LAN:\r\n   IPv4 Address: 10.0.0.5\r\n", "LAN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipconfig_shows(c.listing, c.nic, "10.0.0.5"), c.shown) << c.listing;
  }
}

TEST(IPAddr2Agent, NetshArguments) {
  const IPAddr2 a = IPAddr2::make({"10.0.0.5", "Ethernet Instance 0", "24"});
  using V = std::vector<std::string>;
  EXPECT_EQ(a.netsh_args("add", "255.255.255.0"),
            (V{"interface", "ipv4", "add", "address", "name=Ethernet Instance 0", "addr=10.0.0.5",
               "mask=255.255.255.0"}));
  EXPECT_EQ(a.netsh_args("add", std::nullopt), (V{"interface", "ipv4", "add", "address",
                                                  "name=Ethernet Instance 0", "addr=10.0.0.5"}));
  // A delete never carries a mask.
  EXPECT_EQ(a.netsh_args("del", "255.255.255.0"), (V{"interface", "ipv4", "del", "address",
                                                     "name=Ethernet Instance 0", "addr=10.0.0.5"}));
}

// Start with the real process runner against the fakes beside this test
// program; the pause between looks only counts.
class IPAddr2Start : public ::testing::Test {
 protected:
  IPAddr2Start() {
    zundar::testing::write_file(fakes_.dir().path() / "absent.txt",
                                "Ethernet adapter LAN:\r\n\r\n   IPv4 Address. . : 10.0.0.9\r\n");
    zundar::testing::write_file(fakes_.dir().path() / "present.txt",
                                "Ethernet adapter LAN:\r\n\r\n   IPv4 Address. . : 10.0.0.5\r\n");
  }
  IPAddr2 agent() {
    IPAddr2 a = IPAddr2::make({"10.0.0.5", "LAN", std::nullopt});
    a.set_poll_pause([this] {
      if (++pauses_ == give_up_after_) throw std::runtime_error("gave up");
    });
    return a;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : fakes_.calls()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  zundar::testing::Fakes fakes_;
#ifndef _WIN32
  // Windows looks beside the program first; Linux needs the fakes on PATH.
  zundar::testing::ScopedEnv path_{
      "PATH", zundar::testing::exe_dir() + ":" + zundar::platform::get_env("PATH").value_or("")};
#endif
  int pauses_ = 0;
  int give_up_after_ = 0;
};

TEST_F(IPAddr2Start, LooksAgainUntilTheAddressShowsUp) {
  // Absent at the first look and the next three after the add.
  fakes_.scenario("ipconfig", "[ #5]\ncat present.txt\n[*]\ncat absent.txt\n");
  fakes_.scenario("netsh", "[*del*]\nexit 1\n");
  EXPECT_EQ(agent().start(), OcfStatus::OcfSuccess);
  EXPECT_EQ(pauses_, 3);
  EXPECT_EQ(count("ipconfig"), 5);
  // The failed delete before the add changes nothing.
  EXPECT_EQ(fakes_.calls()[1],
            "netsh \"interface\" \"ipv4\" \"del\" \"address\" \"name=LAN\" \"addr=10.0.0.5\"");
  EXPECT_EQ(fakes_.calls()[2],
            "netsh \"interface\" \"ipv4\" \"add\" \"address\" \"name=LAN\" \"addr=10.0.0.5\"");
}

TEST_F(IPAddr2Start, WaitsWithoutLimitForAnAddressThatNeverShows) {
  fakes_.scenario("ipconfig", "cat absent.txt\n");
  give_up_after_ = 10;
  EXPECT_THROW(agent().start(), std::runtime_error);
  // Only the caller's own end stops it: one look per pause, no second add.
  EXPECT_EQ(count("ipconfig"), 11);
  EXPECT_EQ(count("netsh"), 2);
}

TEST_F(IPAddr2Start, PresentAddressNeedsNoNetsh) {
  fakes_.scenario("ipconfig", "cat present.txt\n");
  EXPECT_EQ(agent().start(), OcfStatus::OcfSuccess);
  EXPECT_EQ(fakes_.calls(), std::vector<std::string>{"ipconfig"});
  EXPECT_EQ(pauses_, 0);
}

}  // namespace
