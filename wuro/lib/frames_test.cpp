/*
 * Checks the subtype name tables in both directions and the frame accessors at the lengths where
 * their results change. Frames whose bytes equal their own index turn a wrong offset into a
 * visibly wrong value. A header written out by hand then confirms the layout as a whole.
 */
#include "wuro/lib/frames.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace wuro {
namespace {

TEST(Frames, SubtypeTablesBothWays) {
  struct Case {
    const char* name;
    uint8_t code;
  };
  for (const auto& c : std::vector<Case>{{"OAM", 3},
                                         {"IGMP", 11},
                                         {"OMCI", 12},
                                         {"Zendrik", 13},
                                         {"Encap Channel", 236},
                                         {"Discovery", 253},
                                         {"UMT Maintenance", 254}}) {
    EXPECT_EQ(UMTSubtype.at(c.name), c.code) << c.name;
    EXPECT_EQ(UMTSubtypeEnum.at(c.code), c.name);
  }
  EXPECT_EQ(UMTSubtype.find("Unknown"), std::nullopt);
  // 0 has to stay unknown, because frame_get_1904_2_opcode returns it for a frame that is too
  // short.
  EXPECT_EQ(UMTSubtypeEnum.find(uint8_t{0}), std::nullopt);
  EXPECT_THROW(UMTSubtype.at("oam"), std::out_of_range);
  EXPECT_THROW(UMTSubtypeEnum.at(uint8_t{1}), std::out_of_range);
  // Evaluated by the compiler, so a mismatch stops the build; this also requires find to stay
  // constexpr.
  static_assert(UMTSubtype.find("Encap Channel") == umt_subtype::ENCAP_CHANNEL);
  static_assert(IEEE1904_2_UMT_TYPE == 43208);
}

// A frame of n bytes whose byte i is i, so each accessor's slice is visible.
Bytes counting_frame(size_t n) {
  Bytes f(n);
  std::iota(f.begin(), f.end(), uint8_t{0});
  return f;
}

TEST(Frames, AccessorsOnEveryShortLength) {
  struct Case {
    size_t size;
    const char* dst;
    const char* src;
    uint8_t opcode;
    size_t payload;
  };
  // The sizes sit on both sides of each limit: 6 and 7 for the destination, 12 and 13 for the
  // source, 14 and 15 for the subtype, 15 and 16 for the payload. At 64 bytes the payload is 64 -
  // 15 = 49.
  for (const auto& c : std::vector<Case>{
           {0, "", "", 0, 0},
           {6, "", "", 0, 0},
           {7, "00:01:02:03:04:05", "", 0, 0},
           {12, "00:01:02:03:04:05", "", 0, 0},
           {13, "00:01:02:03:04:05", "06:07:08:09:0a:0b", 0, 0},
           {14, "00:01:02:03:04:05", "06:07:08:09:0a:0b", 0, 0},
           {15, "00:01:02:03:04:05", "06:07:08:09:0a:0b", 14, 0},
           {16, "00:01:02:03:04:05", "06:07:08:09:0a:0b", 14, 1},
           {64, "00:01:02:03:04:05", "06:07:08:09:0a:0b", 14, 49},
       }) {
    Bytes f = counting_frame(c.size);
    EXPECT_EQ(frame_get_dst_addr(f), c.dst) << c.size;
    EXPECT_EQ(frame_get_src_addr(f), c.src) << c.size;
    EXPECT_EQ(frame_get_1904_2_opcode(f), c.opcode) << c.size;
    Bytes payload = frame_get_1904_2_payload(f);
    ASSERT_EQ(payload.size(), c.payload) << c.size;
    if (!payload.empty()) {
      EXPECT_EQ(payload.front(), OAM_FRAME_OFFSET);
    }
  }
}

TEST(Frames, RealHeaderReadsBack) {
  // 17 bytes: two addresses, the type 0xA8C8 with its high byte first, the subtype, then two
  // payload bytes from offset 15.
  Bytes f{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02, 0x2A, 0xEA, 0x15, 0xAB, 0xCD, 0xEF,
          0xA8, 0xC8, umt_subtype::ENCAP_CHANNEL, 0x00, 0x06};
  EXPECT_EQ(frame_get_dst_addr(f), OAM_MULTICAST_ADDRESS);
  EXPECT_EQ(frame_get_src_addr(f), "2a:ea:15:ab:cd:ef");
  EXPECT_EQ(frame_get_1904_2_opcode(f), 236);
  EXPECT_EQ(frame_get_1904_2_payload(f), (Bytes{0x00, 0x06}));
  // Seven bytes is the shortest frame that yields a destination.
  EXPECT_EQ(frame_get_dst_addr(Bytes(7, 0xFF)), BROADCAST);
}

}  // namespace
}  // namespace wuro
