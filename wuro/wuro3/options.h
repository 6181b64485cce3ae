#pragma once
// Settings of the device library, handed by reference to the API object and
// to every OLT, ONU, port and link built from it.

#include <nlohmann/json.hpp>

#include <string>

namespace wuro {

// Immutable after construction: the library never changes a shared Options;
// discoverAndProvisionOlts works on a copy.
struct Options {
  std::string interface = "eth0";
  std::string interfaceNamespace;  // "" = the current namespace
  bool verbose = false;
  int timeout = 5;  // seconds; held for the application only
  bool discoverOnus = true;
  int enableTimeout = 40;  // seconds
  bool ensureMin = false;
  // "Directory", "FileSize", "FileCount", "Timestamp", "Facility"; null when not given.
  nlohmann::ordered_json logFileOptions = nullptr;
  // Destination levels applied at start-up; null when not given.
  nlohmann::ordered_json logDestinations = nullptr;
  bool reacquireOnu = true;
  bool forceReportThreshes = false;
  bool allowDataStream = false;

  // Six lines, each label padded to 17 characters, then the value.
  std::string dumpText() const;
  // dumpText on standard output.
  void dump() const;
};

}  // namespace wuro
