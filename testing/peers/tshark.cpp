/*
 * Runs tshark as a child process and turns its "-T fields" text into rows, either live on an
 * interface or offline over a pcap file made from the caller's frames. Every run asks for
 * frame.number first, which is how packet lines are told from diagnostics mixed into the same
 * output. Each run gets its own temporary directory for preferences and scratch files. The live
 * class keeps no parsed state and reads the collected output afresh on each call, while the
 * offline functions wait for tshark to exit before they parse.
 */
#include "testing/peers/tshark.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testkit::peers {
namespace {

// Rows of "-T fields" output whose first cell is frame.number; other lines
// are tshark talking on stderr.
std::vector<std::vector<std::string>> tshark_field_rows(const std::string& output, size_t nfields) {
  // The pattern wants a tab after the number, so a row is recognised only when at least one field
  // follows frame.number; this is why callers refuse an empty field list.
  std::vector<std::vector<std::string>> out;
  std::istringstream in(output);
  std::string line;
  static const std::regex row(R"(^\d+\t.*)");
  while (std::getline(in, line)) {
    if (!std::regex_match(line, row)) continue;
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream l(line);
    while (std::getline(l, cell, '\t')) cells.push_back(cell);
    // std::getline yields no cell for an empty last field: with two fields, "7\t1\t" splits into
    // "7" and "1". Padding to three cells and dropping the number leaves "1" and "", so a caller
    // may index every field it asked for.
    cells.resize(nfields + 1);
    cells.erase(cells.begin());
    out.push_back(std::move(cells));
  }
  return out;
}

// Writes the low byte first whatever the host's byte order: 0xa1b2c3d4 with width 4 becomes d4 c3
// b2 a1. A pcap reader learns the order of all other header values from that magic.
void pcap_put_le(std::string& s, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A pcap file of Ethernet frames.
void write_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames) {
  std::string pcap;
  pcap_put_le(pcap, 0xa1b2c3d4, 4);
  pcap_put_le(pcap, 2, 2);
  pcap_put_le(pcap, 4, 2);
  pcap_put_le(pcap, 0, 4);
  pcap_put_le(pcap, 0, 4);
  pcap_put_le(pcap, 65535, 4);
  pcap_put_le(pcap, 1, 4);  // Ethernet
  for (const auto& f : frames) {
    // All records carry the same timestamp, so time fields say nothing about the frames. Captured
    // and original length are equal, which keeps the dissector from treating a frame as cut short.
    pcap_put_le(pcap, 1'700'000'000, 4);
    pcap_put_le(pcap, 0, 4);
    pcap_put_le(pcap, static_cast<uint32_t>(f.size()), 4);
    pcap_put_le(pcap, static_cast<uint32_t>(f.size()), 4);
    pcap.append(f.begin(), f.end());
  }
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before tshark is started on it.
  std::ofstream(path, std::ios::binary) << pcap;
}

}  // namespace

Tshark::Tshark(TsharkOptions opts) : opts_(std::move(opts)) {
  if (opts_.fields.empty()) throw std::runtime_error("tshark: no fields asked for");
  // The preferences of the user running the tests must not change what is decoded.
  std::string prefs;
  if (!opts_.radius_secret.empty()) {
    // The preferences file holds one setting per line; a line break in the secret would begin
    // another setting.
    if (opts_.radius_secret.find_first_of("\n\r") != std::string::npos)
      throw std::runtime_error("tshark: the RADIUS secret must be one line");
    prefs += "radius.shared_secret: " + opts_.radius_secret + "\n";
    prefs += "radius.validate_authenticator: TRUE\n";
  }
  write_file(dir_.file("preferences"), prefs);

  // frame.number first: it tells the rows apart from what tshark says on stderr.
  std::vector<std::string> argv{"tshark", "-l", "-n", "-i", opts_.interface, "-T", "fields",
                                "-E", "separator=/t", "-E", "occurrence=f", "-e", "frame.number"};
  // The cells come out in the order of the -e options, so the order of fields is the column order
  // of rows().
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
  // The -l option flushes after each packet, so rows() can see a packet while the capture is still
  // running.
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

std::vector<std::vector<std::string>> Tshark::rows() const { return tshark_field_rows(proc_->output(), opts_.fields.size()); }

std::vector<std::vector<std::string>> Tshark::wait_rows(size_t n, Duration limit) {
  std::vector<std::vector<std::string>> r;
  // The outcome of the wait is dropped on purpose: r holds the last poll's rows, and the caller
  // tells a timeout by finding fewer than n.
  wait_until([&] { r = rows(); return r.size() >= n; }, limit);
  return r;
}

std::optional<std::vector<std::vector<std::string>>> tshark_dissect(const std::vector<std::vector<uint8_t>>& frames,
                                                                    const std::vector<std::string>& fields,
                                                                    bool all_occurrences,
                                                                    const std::vector<std::string>& preferences) {
  // Checked before the arguments: without tshark even an empty field list gives nullopt, not an
  // exception.
  if (!find_program("tshark")) return std::nullopt;
  if (fields.empty()) throw std::runtime_error("tshark: no fields asked for");
  common::logging::TempDir dir;
  std::string prefs;
  for (const auto& p : preferences) {
    if (p.find_first_of("\n\r") != std::string::npos) throw std::runtime_error("tshark: a preference must be one line");
    prefs += p + "\n";
  }
  write_file(dir.file("preferences"), prefs);
  const std::string path = dir.file("frames.pcap");
  write_pcap(path, frames);

  std::vector<std::string> argv{"tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=/t",
                                "-E", all_occurrences ? "occurrence=a" : "occurrence=f", "-e", "frame.number"};
  for (const auto& f : fields) {
    argv.emplace_back("-e");
    argv.push_back(f);
  }
  PeerProcess proc(SpawnOptions{argv, "", {"WIRESHARK_CONFIG_DIR=" + dir.path(), "TMPDIR=" + dir.path()}, dir.path()});
  // No status after 60 seconds means tshark still runs: it is stopped, and the next check throws
  // as it does for a failed exit.
  const auto st = proc.wait_exit(std::chrono::seconds(60));
  if (!st) proc.stop();
  if (!st || !st->ok()) throw std::runtime_error("tshark -r failed; output:\n" + proc.output());
  auto rows = tshark_field_rows(proc.output(), fields.size());
  // Callers pair row i with frame i, so a missing row has to be an error and not a shorter result.
  if (rows.size() < frames.size())
    throw std::runtime_error("tshark gave fewer rows than frames; output:\n" + proc.output());
  return rows;
}

std::optional<std::vector<bool>> tshark_filter_matches(const std::vector<std::vector<uint8_t>>& frames,
                                                       const std::string& display_filter) {
  if (!find_program("tshark")) return std::nullopt;
  common::logging::TempDir dir;
  write_file(dir.file("preferences"), "");
  const std::string path = dir.file("frames.pcap");
  write_pcap(path, frames);
  // With only frame.number asked for, each line is a bare number without a tab, hence the separate
  // pattern below instead of tshark_field_rows.
  const std::vector<std::string> argv{"tshark", "-n", "-r", path, "-Y", display_filter, "-T", "fields", "-e", "frame.number"};
  PeerProcess proc(SpawnOptions{argv, "", {"WIRESHARK_CONFIG_DIR=" + dir.path(), "TMPDIR=" + dir.path()}, dir.path()});
  const auto st = proc.wait_exit(std::chrono::seconds(60));
  if (!st) proc.stop();
  if (!st || !st->ok()) throw std::runtime_error("tshark -r -Y failed; output:\n" + proc.output());
  // Frames that the filter rejects print nothing and so stay false.
  std::vector<bool> out(frames.size(), false);
  std::istringstream in(proc.output());
  std::string line;
  static const std::regex number(R"(^\d+$)");
  while (std::getline(in, line)) {
    if (!std::regex_match(line, number)) continue;
    const size_t n = std::stoul(line);
    // frame.number counts from 1 in file order, also across rejected frames: a line "3" sets
    // out[2].
    if (n >= 1 && n <= out.size()) out[n - 1] = true;
  }
  return out;
}

}  // namespace testkit::peers
