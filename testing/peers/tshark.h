#pragma once
// tshark as a test tap: captures on one interface inside a namespace and
// hands the test the decoded fields of each packet. Owner thread only;
// rows and wait_rows: any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {

struct TsharkOptions {
  std::string netns;
  std::string interface;
  std::string capture_filter;       // a BPF expression, empty for all
  std::string display_filter;       // -Y, empty for all
  std::vector<std::string> fields;  // "radius.code", "eapol.type", ...
  // Lets the RADIUS dissector check authenticators and decrypt attributes.
  // It goes into a private preferences file, never onto the command line.
  std::string radius_secret;
  Duration ready_limit = std::chrono::seconds(10);
};

class Tshark {
 public:
  // Starts it and waits until it captures. Throws std::runtime_error.
  explicit Tshark(TsharkOptions opts);
  ~Tshark();

  // One row per packet, one cell per field in the order asked; a field with
  // several occurrences gives its first.
  std::vector<std::vector<std::string>> rows() const;
  // Waits until at least n rows came, then gives them all (fewer after limit).
  std::vector<std::vector<std::string>> wait_rows(size_t n, Duration limit);
  PeerProcess& process() { return *proc_; }

 private:
  TsharkOptions opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

// Offline dissection of frames a test built: they go into a pcap file
// (Ethernet link type) that tshark reads back. One row per frame, one cell per
// field; with all_occurrences a repeated field gives every value joined by
// ','. preferences ("ip.check_checksum: TRUE") go into a private
// preferences file. nullopt when tshark is not installed; throws
// std::runtime_error when it fails or gives fewer rows than frames.
std::optional<std::vector<std::vector<std::string>>> tshark_dissect(const std::vector<std::vector<uint8_t>>& frames,
                                                                    const std::vector<std::string>& fields,
                                                                    bool all_occurrences = false,
                                                                    const std::vector<std::string>& preferences = {});

// Which of the frames pass a display filter (slices such as "pppoed[6:2] ==
// 01:05" reach what no field shows). nullopt when tshark is not installed;
// throws std::runtime_error when it fails.
std::optional<std::vector<bool>> tshark_filter_matches(const std::vector<std::vector<uint8_t>>& frames,
                                                       const std::string& display_filter);

}  // namespace testkit::peers
