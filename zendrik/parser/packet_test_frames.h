#pragma once
// Golden frames written by hand from the documented layouts; checksums were
// worked out apart from the code under test. For the tests only.

#include <initializer_list>
#include <string>
#include <string_view>

#include "wuro/lib/bytes.h"

namespace zendrik::golden {

// The hex digits of the parts read as one text; anything else is skipped.
inline wuro::Bytes hex(std::initializer_list<std::string_view> parts) {
  wuro::Bytes out;
  int hi = -1;
  for (std::string_view text : parts) {
    for (char c : text) {
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) continue;
      if (hi < 0) {
        hi = v;
      } else {
        out.push_back(static_cast<uint8_t>(hi << 4 | v));
        hi = -1;
      }
    }
  }
  return out;
}
inline wuro::Bytes hex(std::string_view text) { return hex({text}); }

inline std::string zeros(size_t n) { return std::string(2 * n, '0'); }

// DHCPDISCOVER of client 00:aa:bb:cc:dd:ee with C-tag 100 on UMT channel
// 1025, options 53 (DISCOVER), 61, 55 and END.
inline constexpr std::string_view kOuter =
    "001122334455 020000000001 a8c8"  // host, OLT, UMT
    "ec 0006 0001 0401 0000";         // Encap Channel, length 6, version 1, channel 1025
inline constexpr std::string_view kInner = "ffffffffffff 00aabbccddee 8100 0064 0800";
inline const std::string kDhcpFixed = std::string("01 01 06 00 12345678 0000 8000") + zeros(16) +
                                      "00aabbccddee" + zeros(10) + zeros(64 + 128) + "63825363";
inline constexpr std::string_view kDhcpOptions = "350101 3d070100aabbccddee 37040103060f ff";

inline wuro::Bytes discover() {
  return hex(std::string(kOuter) + std::string(kInner) +
             "4500 011f 0000 0000 4011 79cf 00000000 ffffffff"  // IPv4, total 287
             "0044 0043 010b a79c" +                            // UDP 68 -> 67, length 267
             kDhcpFixed + std::string(kDhcpOptions));
}

// The same after option 82 (circuit id "olt1", sub-options 09 03 "abc").
inline wuro::Bytes discover_with_82() {
  return hex(std::string(kOuter) + std::string(kInner) +
             "4500 012c 0000 0000 4011 79c2 00000000 ffffffff"
             "0044 0043 0118 a171" +
             kDhcpFixed + "350101 3d070100aabbccddee 37040103060f 520b01046f6c7431 0903616263 ff");
}

// SOLICIT of client fe80::2aa:bbff:fecc:ddee (DUID-LL), C-tag 100, channel 1025.
inline wuro::Bytes solicit() {
  // In parts: GCC 12 warns falsely on a long string + literal chain.
  return hex({kOuter,
             "3333 00010002 00aabbccddee 8100 0064 86dd"
             "6000 0000 0028 11 01 fe8000000000000002aabbfffeccddee ff020000000000000000000000010002"
             "0222 0223 0028 f81a"                           // UDP 546 -> 547, length 40
             "01abcdef 0001000a 0003 0001 00aabbccddee"      // SOLICIT, client id
             "0008 0002 0000 0006 0004 0017 0018"});         // elapsed time, ORO
}

// PADI with Service-Name (empty) and Host-Uniq, and Ethernet padding.
inline wuro::Bytes padi() {
  return hex({kOuter,
             "ffffffffffff 00aabbccddee 8100 0064 8863"
             "11 09 0000 000c 0101 0000 0103 0004 01020304"  // version/type 1/1, PADI, payload 12
             "000000000000"});
}

}  // namespace zendrik::golden
