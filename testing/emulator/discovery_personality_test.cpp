#include "testing/emulator/discovery_personality.h"

#include <gtest/gtest.h>

namespace testkit::emu {
namespace {

const Mac kOlt = parse_mac("02:00:00:00:01:01");
const Mac kHost = parse_mac("02:00:00:00:00:aa");

// Laid out from the discovery message and TLV tables: message type Hello,
// one Vendor-specific TLV holding Vendor ID, Device Type 2, Network ID
// (16 bytes, NUL-padded), Local MAC Address, Supported Client Protocols 3
// and the Tunnel List, then the Pad TLV. The library's tests decode the same
// bytes.
const char* kManagedHello =
    "fd 02 fe 00 3d"
    " fd 00 03 2a ea 15"
    " 07 00 01 02"
    " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
    " 0f 00 06 02 00 00 00 01 01"
    " 08 00 01 03"
    " 0c 00 10 0d 00 0d 02 00 00 00 00 aa 02 00 00 00 01 01 03"
    " ff 00 01 00";

TEST(DiscoveryPersonalityGolden, Hellos) {
  DiscoveryConfig managed;
  managed.managers = std::vector<Mac>{kHost};
  EXPECT_EQ(to_hex(discovery_hello_payload(kOlt, managed)), to_hex(from_hex(kManagedHello)));

  DiscoveryConfig unmanaged;  // no Tunnel List TLV at all
  EXPECT_EQ(to_hex(discovery_hello_payload(kOlt, unmanaged)),
            to_hex(from_hex("fd 02 fe 00 2a fd 00 03 2a ea 15 07 00 01 02"
                            " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
                            " 0f 00 06 02 00 00 00 01 01 08 00 01 03 ff 00 01 00")));

  DiscoveryConfig empty_list;
  empty_list.managers = std::vector<Mac>{};
  empty_list.network_id = "n";
  EXPECT_EQ(to_hex(discovery_hello_payload(kOlt, empty_list)),
            to_hex(from_hex("fd 02 fe 00 2d fd 00 03 2a ea 15 07 00 01 02"
                            " 06 00 10 6e 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                            " 0f 00 06 02 00 00 00 01 01 08 00 01 03 0c 00 00 ff 00 01 00")));
}

TEST(DiscoveryPersonalityGolden, MalformedTunnelList) {
  DiscoveryConfig c;
  c.managers = std::vector<Mac>{kHost};
  c.fault = DiscoveryFault::MalformedTunnel;
  const Bytes p = discovery_hello_payload(kOlt, c);
  // Unknown entry type 0x63, a descriptor with two extra bytes, one cut to 4.
  const Bytes list = from_hex(
      "0c 00 20"
      " 63 00 04 de ad be ef"
      " 0d 00 0f 02 00 00 00 00 aa 02 00 00 00 01 01 03 a0 a1"
      " 0d 00 04 01 02 03 04");
  ASSERT_GE(p.size(), list.size() + 4);
  EXPECT_EQ(to_hex(Bytes(p.end() - 4 - static_cast<long>(list.size()), p.end() - 4)), to_hex(list));
}

TEST(DiscoveryPersonalityGolden, InformationPdus) {
  DiscoveryConfig c;
  const Bytes own = discovery_local_info(c);
  EXPECT_EQ(to_hex(own), to_hex(from_hex("01 00 00 00 1b 04 b0 2a ea 15 00 00 ca fe")));
  const Bytes controller = from_hex("01 00 00 00 1b 04 b0 2a ea 15 00 00 00 00");
  // Flags local and remote evaluating, Local, Remote (the echo), maker TLV.
  EXPECT_EQ(to_hex(discovery_info_payload(0x0028, own, controller, std::array<uint8_t, 3>{1, 1, 0})),
            to_hex(from_hex("03 00 28 00"
                            " 01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 ca fe"
                            " 02 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 00"
                            " fe 08 2a ea 15 01 01 00 00")));
  EXPECT_EQ(to_hex(discovery_info_payload(0x0050, own, std::nullopt, std::nullopt)),
            to_hex(from_hex("03 00 50 00 01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 ca fe 00")));
}

}  // namespace
}  // namespace testkit::emu
