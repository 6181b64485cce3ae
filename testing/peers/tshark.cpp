#include "testing/peers/tshark.h"

#include <regex>
#include <sstream>
#include <stdexcept>

namespace testkit::peers {

Tshark::Tshark(TsharkOptions opts) : opts_(std::move(opts)) {
  if (opts_.fields.empty()) throw std::runtime_error("tshark: no fields asked for");
  // The preferences of the user running the tests must not change what is decoded.
  std::string prefs;
  if (!opts_.radius_secret.empty()) {
    if (opts_.radius_secret.find_first_of("\n\r") != std::string::npos)
      throw std::runtime_error("tshark: the RADIUS secret must be one line");
    prefs += "radius.shared_secret: " + opts_.radius_secret + "\n";
    prefs += "radius.validate_authenticator: TRUE\n";
  }
  write_file(dir_.file("preferences"), prefs);

  // frame.number first: it tells the rows apart from what tshark says on stderr.
  std::vector<std::string> argv{"tshark", "-l", "-n", "-i", opts_.interface, "-T", "fields",
                                "-E", "separator=/t", "-E", "occurrence=f", "-e", "frame.number"};
  for (const auto& f : opts_.fields) {
    argv.emplace_back("-e");
    argv.push_back(f);
  }
  if (!opts_.capture_filter.empty()) {
    argv.emplace_back("-f");
    argv.push_back(opts_.capture_filter);
  }
  if (!opts_.display_filter.empty()) {
    argv.emplace_back("-Y");
    argv.push_back(opts_.display_filter);
  }
  proc_ = std::make_unique<PeerProcess>(
      SpawnOptions{argv, opts_.netns, {"WIRESHARK_CONFIG_DIR=" + dir_.path(), "TMPDIR=" + dir_.path()}, dir_.path()});
  // "Capturing on" comes before dumpcap has opened the interface; frames sent
  // between the two are lost.
  if (!proc_->wait_for_output("Capture started", opts_.ready_limit))
    throw std::runtime_error("tshark did not start capturing; output:\n" + proc_->output());
}

Tshark::~Tshark() {
  if (proc_) proc_->stop();
}

std::vector<std::vector<std::string>> Tshark::rows() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(proc_->output());
  std::string line;
  static const std::regex row(R"(^\d+\t.*)");
  while (std::getline(in, line)) {
    if (!std::regex_match(line, row)) continue;
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream l(line);
    while (std::getline(l, cell, '\t')) cells.push_back(cell);
    cells.resize(opts_.fields.size() + 1);
    cells.erase(cells.begin());
    out.push_back(std::move(cells));
  }
  return out;
}

std::vector<std::vector<std::string>> Tshark::wait_rows(size_t n, Duration limit) {
  std::vector<std::vector<std::string>> r;
  wait_until([&] { r = rows(); return r.size() >= n; }, limit);
  return r;
}

}  // namespace testkit::peers
