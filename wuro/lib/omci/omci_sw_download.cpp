#include "wuro/lib/omci/omci_sw_download.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <boost/crc.hpp>
#include <fmt/format.h>

#include "wuro/lib/frame_dump.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/sockets.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::omci {

namespace {

// The listener must be in place before Start Software Download goes out.
constexpr auto kListenerReadyWait = std::chrono::seconds(2);
constexpr size_t kMinFrame = 26;
// A Start or End Software Download carries the image size in 32 bits.
constexpr uint64_t kMaxImage = 0xFFFFFFFFu;

uint32_t vendor_number(const std::string& v) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n = n << 8 | static_cast<uint8_t>(i < v.size() ? v[i] : 0);
  return n;
}

bool is_download_response(uint8_t t) {
  return t == OmciStartSoftwareDownloadResponse || t == OmciDownloadSectionResponse ||
         t == OmciEndSoftwareDownloadResponse;
}

// A failed send counts as "Device Busy"; no answer is a code of its own.
int code_of(const OmciStatus& s) {
  switch (s.outcome) {
    case OmciOutcome::Answered: return s.result;
    case OmciOutcome::SendFailed: return OmciDeviceBusy;
    case OmciOutcome::TimedOut: return OMCI_UPGD_TIMEOUT_CODE;
  }
  return OMCI_UPGD_TIMEOUT_CODE;
}

}  // namespace

// ---- values ----

std::string OnuSerial::key() const { return fmt::format("{}{:08x}", vendor_id, vssn); }
std::string OnuSerial::vssn_text() const { return fmt::format("0x{:08x}", vssn); }

std::optional<OnuSerial> parse_onu_serial(std::string_view text) {
  std::string_view vendor;
  std::string_view digits;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    vendor = text.substr(0, dash);
    digits = text.substr(dash + 1);
  } else {
    if (text.size() < 4) return std::nullopt;
    vendor = text.substr(0, 4);
    digits = text.substr(4);
  }
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto xdigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (vendor.size() != 4 || !std::all_of(vendor.begin(), vendor.end(), alnum)) return std::nullopt;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), xdigit)) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return OnuSerial{std::string(vendor), v};
}

void Crc32Bzip2::update(ByteView data) {
  // Boost keeps the register un-reflected and un-inverted between pieces.
  boost::crc_optimal<32, 0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu, false, false> crc(reg_);
  crc.process_bytes(data.data(), data.size());
  reg_ = crc.get_interim_remainder();
}

namespace {
// Sleeps d on the clock unless a stop comes first; false when it did.
bool sleep_unless_stopped(common::Clock& clock, common::Clock::duration d, const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    clock.sleep_for(d);
    return true;
  }
  std::mutex m;
  std::condition_variable cv;
  std::stop_callback wake(stop, [&] {
    std::lock_guard g(m);
    cv.notify_all();
  });
  std::unique_lock lk(m);
  return !clock.wait_for(cv, lk, d, [&] { return stop.stop_requested(); });
}
}  // namespace

std::string upgrade_result_name(int code) {
  if (code == OMCI_UPGD_TIMEOUT_CODE) return "Timeout";
  if (code == OMCI_UPGD_STOPPED_CODE) return "Stopped";
  if (code < 0 || code > 255) return "Unknown";
  std::string name = omci_result_name(code);
  return OmciResultEnumTypes(name) ? name : "Unknown";
}

// ---- receive thread ----

Omci_Upgrade_Sniffer_Thread::Omci_Upgrade_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt,
                                                         std::string olt_mac, OnuSerial serial, int verbose,
                                                         common::Clock::duration run_timeout, common::Clock* clock)
    : OAM_Sniffer_Thread(
          Params{std::move(mgmt), canonical_mac_or_zero(olt_mac), OMCI_ETHERTYPE, verbose, run_timeout, {}, clock}),
      olt_mac_(canonical_mac_or_zero(olt_mac)),
      serial_(std::move(serial)),
      store_(olt_mac_, clock) {
  if (auto key = mac_key(olt_mac)) {
    olt_valid_ = true;
    for (int i = 0; i < 6; ++i) olt_bytes_[static_cast<size_t>(i)] = static_cast<uint8_t>(*key >> (8 * (5 - i)));
  }
}

std::string Omci_Upgrade_Sniffer_Thread::filter_text() const {
  // Every value is formatted here from parsed numbers and canonical MACs.
  return fmt::format(
      "ether src {} && ether dst {} && ether proto {} && ether[14] == 12 && ether[15:4] == 0x{:08x} && "
      "ether[19:4] == 0x{:08x} && (ether[25] == 51 || ether[25] == 52 || ether[25] == 53)",
      olt_mac_, canonical_mac_or_zero(mgmt_interface().getMacAddress()), OMCI_ETHERTYPE,
      vendor_number(serial_.vendor_id), serial_.vssn);
}

bool Omci_Upgrade_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() < kMinFrame) return true;
  if (!software_filtering()) return false;
  const bool from_olt = olt_valid_ && std::equal(olt_bytes_.begin(), olt_bytes_.end(), f.begin() + 6);
  const uint32_t vendor = uint32_t{f[15]} << 24 | uint32_t{f[16]} << 16 | uint32_t{f[17]} << 8 | f[18];
  const uint32_t vssn = uint32_t{f[19]} << 24 | uint32_t{f[20]} << 16 | uint32_t{f[21]} << 8 | f[22];
  return !(from_olt && dst_is(f, own_mac()) && is_umt(f) && f[14] == 12 &&
           vendor == vendor_number(serial_.vendor_id) && vssn == serial_.vssn && is_download_response(f[25]));
}

void Omci_Upgrade_Sniffer_Thread::file_frame(Bytes frame) {
  std::string serial = Global_Omci_Sniffer_Thread::frame_serial(frame);
  store_.hdl_frame(serial, std::move(frame));
}

void Omci_Upgrade_Sniffer_Thread::set_frames_expected(std::optional<bool> v) {
  std::lock_guard g(m_);
  frames_expected_ = v;
}

std::optional<Bytes> Omci_Upgrade_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout,
                                                                      bool frames_expected,
                                                                      const std::string& osn, const std::string&,
                                                                      std::optional<uint16_t> trans_id) {
  if (timeout < common::Clock::duration::zero() || osn.empty()) return std::nullopt;
  {
    std::lock_guard g(m_);
    if (frames_expected_) frames_expected = *frames_expected_;
  }
  auto f = store_.get_frame(osn, timeout, trans_id);
  if (!f) {
    if (frames_expected) WARNING("Timed out Waiting for frames from {}", osn);
    return f;
  }
  if (verbose()) {
    std::printf("RECEIVED <----- %s\n", osn.c_str());
    dump_frame(*f);
    std::printf("\n");
  }
  return f;
}

std::optional<Bytes> Omci_Upgrade_Sniffer_Thread::chk_for_frames(const std::string& osn) {
  if (osn.empty()) return std::nullopt;
  return store_.get_frame(osn, common::Clock::duration::zero());
}

void Omci_Upgrade_Sniffer_Thread::clear_frames_from_addr(const std::string& osn) {
  while (chk_for_frames(osn)) {
  }
}

// ---- transport ----

Omci_Upgrade_Messages::Omci_Upgrade_Messages(Params p)
    : dst_(canonical_mac_or_zero(p.olt_mac)), src_(p.mgmt ? p.mgmt->getMacAddress() : "") {
  if (!p.mgmt) {
    ERROR("ONU: {}  No management interface for the OMCI upgrade", p.serial.key());
    return;
  }
  std::shared_ptr<TransmitSocket> sock = std::move(p.socket);
  if (!sock) {
    try {
      sock = std::make_shared<TransmitSocket>(p.mgmt->getName(), "OMCI Upgrade");
    } catch (const std::exception& e) {
      ERROR("ONU: {}  Cannot open the OMCI Upgrade socket on {}: {}", p.serial.key(), p.mgmt->getName(), e.what());
    }
  }
  if (sock) socket_ = std::make_unique<TransmitOmciSocket>(std::move(sock));
  sniffer_ = std::make_unique<Omci_Upgrade_Sniffer_Thread>(p.mgmt, p.olt_mac, p.serial, p.verbose, p.sniffer_timeout,
                                                           p.clock);
  sniffer_->start("OMCI Upgrade");
  // A thread whose socket failed still serves: every request times out.
  sniffer_->wait_ready(kListenerReadyWait);
}

Omci_Upgrade_Messages::~Omci_Upgrade_Messages() { finish(); }

OmciSocket* Omci_Upgrade_Messages::socket() { return socket_.get(); }

OmciSniffer* Omci_Upgrade_Messages::sniffer() {
  std::lock_guard g(m_);
  return finished_ ? nullptr : sniffer_.get();
}

void Omci_Upgrade_Messages::finish() {
  {
    std::lock_guard g(m_);
    if (finished_) return;
    finished_ = true;
  }
  if (sniffer_) sniffer_->stop();
}

// ---- one download ----

OmciUpgrade::OmciUpgrade(Params p) : p_(std::move(p)) {
  serial_ = parse_onu_serial(p_.onu_serial);
  onu_name_ = serial_ ? serial_->key() : p_.onu_serial;
  rng_.seed(p_.seed ? p_.seed : std::random_device{}());
  if (!serial_) {
    ERROR("ONU: {}  Invalid ONU serial for the OMCI upgrade", p_.onu_serial);
    return;
  }
  if (!mac_key(p_.olt_mac)) {
    ERROR("ONU: {}  Invalid OLT MAC for the OMCI upgrade", onu_name_);
    return;
  }
  if (p_.transport) {
    transport_ = p_.transport;
  } else {
    auto mgmt = std::make_shared<MgmtInterface>(p_.interface);
    if (mgmt->getMacAddress().empty() || !mac_key(mgmt->getMacAddress())) {
      ERROR("ONU: {}  No MAC address for interface {}", onu_name_, p_.interface);
      return;
    }
    own_ = std::make_unique<Omci_Upgrade_Messages>(
        Omci_Upgrade_Messages::Params{mgmt, p_.olt_mac, *serial_, p_.verbose, std::chrono::hours(4), nullptr,
                                      p_.clock});
    transport_ = own_.get();
  }
  engine_ = std::make_unique<OmciCommon_1904_2>(
      transport_, serial_->vendor_id, serial_->vssn_text(),
      [this]() -> std::optional<uint16_t> { return next_tx_id(); }, p_.verbose, canonical_mac_or_zero(p_.olt_mac),
      OmciCommon_1904_2::RegisteredQuery{}, p_.omci_timeout, p_.clock);
}

OmciUpgrade::~OmciUpgrade() { cleanup(); }

uint16_t OmciUpgrade::next_tx_id() {
  tx_counter_ = tx_counter_ >= OMCI_PRI_TX_ID_END ? OMCI_PRI_TX_ID_START : tx_counter_ + 1;
  return static_cast<uint16_t>(tx_counter_);
}

void OmciUpgrade::cleanup() {
  if (!transport_done_) {
    transport_done_ = true;
    if (own_) own_->finish();
  }
  if (!engine_done_) {
    engine_done_ = true;
    if (engine_) engine_->cleanup();
  }
}

void OmciUpgrade::info(const std::string& text) const {
  if (!p_.quiet) INFO("ONU: {}  {}", onu_name_, text);
}

DownloadSectionResult OmciUpgrade::resend_missing(DownloadSectionResult st, size_t last_no, ByteView last_data,
                                                  ByteView window_data, size_t section_size,
                                                  const OmciDownloadOptions& o) {
  // The ONU kept the rest of the window: a lost section costs one exchange
  // instead of the back-off and a smaller window. Each round names one
  // missing section, so a window needs at most as many rounds as it has
  // sections; past that the window is refused as usual.
  for (size_t round = 0; round <= last_no; ++round) {
    if (!st.status.is(OmciProcError) || !st.answered_section || *st.answered_section >= last_no) break;
    if (o.stop.stop_requested()) break;
    const size_t k = *st.answered_section;
    info(fmt::format("Download Section {} missing, sending it again", k));
    const ByteView data =
        window_data.subspan(k * section_size, std::min(section_size, window_data.size() - k * section_size));
    const DownloadSectionResult again =
        engine_->send_download_section(p_.entity_id, static_cast<uint8_t>(k), data, false, o.extended);
    if (!again.ok()) return again;
    st = engine_->send_download_section(p_.entity_id, static_cast<uint8_t>(last_no), last_data, true, o.extended);
  }
  return st;
}

int OmciUpgrade::download_software(const OmciDownloadOptions& o) {
  const auto t0 = clock().now();
  const size_t section_size = o.extended ? EXTENDED_BLOCK_SIZE : BLOCK_SIZE;
  Bytes image;
  bool readable = false;
  if (engine_) {
    std::ifstream in(p_.file, std::ios::binary);
    if (in) {
      image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      readable = !in.bad();
    }
    if (!readable) ERROR("ONU: {}  Cannot read firmware file {}", onu_name_, p_.file);
  }
  const size_t image_size = image.size();
  const size_t total = (image_size + section_size - 1) / section_size;

  int window = 0;
  int negotiated = 0;
  size_t committed_sections = 0;
  size_t committed_bytes = 0;
  size_t section_no = 0;
  int total_retries = 0;
  Crc32Bzip2 committed_crc;

  auto record = [&](const std::string& status, const std::string& fx, size_t sent) {
    FwUpgradeStatus r = FwUpgradeStatus::object();
    r["Bank"] = p_.entity_id;
    r["Current Window"] = window;
    r["File"] = p_.file;
    r["FX Code"] = fx;
    r["Negotiated Window"] = negotiated;
    r["PID"] = static_cast<int>(::getpid());
    r["Progress"] = total ? static_cast<int>(sent * 100 / total) : 0;
    r["Retries"] = total_retries;
    r["Sent Blocks"] = sent;
    r["Status"] = status;
    r["Total Blocks"] = total;
    r["Upgrade Duration"] = upgrade_duration_text(
        std::chrono::duration_cast<std::chrono::microseconds>(clock().now() - t0));
    return r;
  };
  auto post = [&](const FwUpgradeStatus& r) {
    if (!o.status) return;
    try {
      o.status(r);
    } catch (const std::exception& e) {
      ERROR("ONU: {}  Status post failed: {}", onu_name_, e.what());
    }
  };
  auto finish = [&](int code) {
    post(record(code == OmciSuccess ? "Success" : "Failed", fx_code_text(upgrade_result_name(code), code),
                committed_sections + section_no));
    return code;
  };

  if (!engine_ || !readable) return finish(OmciParamError);
  // The engine's retries end at a stop too, so a request in flight ends
  // within one response time-out.
  engine_->set_stop_token(o.stop);
  auto stopped = [&] {
    if (!o.stop.stop_requested()) return false;
    info(fmt::format("Download stopped after {} of {} blocks", committed_sections + section_no, total));
    return true;
  };
  if (stopped()) return finish(OMCI_UPGD_STOPPED_CODE);
  if (image_size == 0 || image_size > kMaxImage) {
    // Nothing to send, or a size the messages cannot carry: refused before Start.
    ERROR("ONU: {}  Firmware file {} has an unusable size of {} bytes", onu_name_, p_.file, image_size);
    return finish(OmciParamError);
  }

  const int requested = std::clamp(o.window_size, 1, 256);
  info(fmt::format("Sending Start Software Download, requested window size {}, image size {} bytes", requested,
                   image_size));
  const StartDownloadResult start = engine_->send_start_software_download(
      p_.entity_id, static_cast<uint8_t>(requested - 1), static_cast<uint32_t>(image_size), o.extended);

  int result = OmciSuccess;
  bool sections_ok = false;
  if (!start.status.ok()) {
    result = code_of(start.status);
    ERROR("ONU: {}  Start Software Download failed with {} ({})", onu_name_, upgrade_result_name(result), result);
  } else {
    window = start.window_size_minus_one + 1;
    negotiated = window;
    info(fmt::format("Downloading with negotiated window size {}", window));
    // At least one window is always tried.
    const int max_retries = std::max(1, o.max_retries);
    int retries_in_row = 0;
    std::uniform_int_distribution<int> backoff(std::max(0, o.backoff_delay_ms), 2 * std::max(0, o.backoff_delay_ms));
    bool halted = false;
    while (!halted && retries_in_row < max_retries) {
      Crc32Bzip2 running = committed_crc;
      size_t offset = committed_bytes;
      DownloadSectionResult st{OmciStatus::answered(OmciSuccess), std::nullopt};
      bool acknowledged = false;
      bool last = false;
      for (section_no = 0;; ++section_no) {
        const size_t len = std::min(section_size, image_size - offset);
        const ByteView data(image.data() + offset, len);
        running.update(data);
        if ((committed_sections + section_no) % static_cast<size_t>(window) == 0) {
          const size_t sent = committed_sections + section_no;
          if (!p_.quiet && p_.console)
            *p_.console << fmt::format("\rONU: {}  Downloading {}% ({} of {} blocks)", onu_name_, sent * 100 / total,
                                       sent, total)
                        << std::flush;
          post(record("Downloading", fx_code_text("Success", 0), sent));
        }
        last = section_no + 1 == static_cast<size_t>(window) || offset + len == image_size;
        if (last && p_.verbose && !p_.quiet)
          INFO("ONU: {}  Section {}: {} (committed {} bytes, {} of {} blocks)", onu_name_, section_no,
               ByteToLowerHex(data), committed_bytes, committed_sections + section_no + 1, total);
        if (stopped()) {
          halted = true;
          break;
        }
        const int waits_before = engine_->get_timeouts(false);
        st = engine_->send_download_section(p_.entity_id, static_cast<uint8_t>(section_no), data, last, o.extended);
        // A window whose last section went unanswered was more than the ONU
        // could take: it keeps the usual retry with a smaller window.
        if (last && engine_->get_timeouts(false) == waits_before)
          st = resend_missing(st, section_no, data, ByteView(image).subspan(committed_bytes), section_size, o);
        if (!st.ok()) break;
        offset += len;
        if (last) {
          acknowledged = true;
          break;
        }
      }
      if (!halted && !acknowledged && stopped()) halted = true;
      if (halted) {
        result = OMCI_UPGD_STOPPED_CODE;
        break;
      }
      if (acknowledged) {
        retries_in_row = 0;
        committed_sections += section_no + 1;
        committed_bytes = offset;
        committed_crc = running;
        section_no = 0;
        if (committed_bytes == image_size) {
          sections_ok = true;
          break;
        }
        continue;
      }
      result = code_of(st.status);
      // A lost acknowledgement is retried like a refused window: the ONU
      // keeps only what it acknowledged.
      if (result == OmciProcError || (last && result == OMCI_UPGD_TIMEOUT_CODE)) {
        ++retries_in_row;
        ++total_retries;
        if (o.backoff_divisor >= 2 && window > MIN_WINDOW_SIZE_BACKOFF) window -= window / o.backoff_divisor;
        INFO("ONU: {}  Returned '{}' ({}) for Download Section {}", onu_name_, upgrade_result_name(result), result,
             section_no);
        INFO("ONU: {}  Download Section retry {} with window size {}", onu_name_, retries_in_row, window);
        const int ms = backoff(rng_);
        info(fmt::format("Sleeping {} ms before retry", ms));
        if (!sleep_unless_stopped(clock(), std::chrono::milliseconds(ms), o.stop)) {
          stopped();
          result = OMCI_UPGD_STOPPED_CODE;
          break;
        }
        continue;
      }
      ERROR("ONU: {}  Download Section failed with '{}' ({}) for block {}", onu_name_, upgrade_result_name(result),
            result, section_no);
      break;
    }
  }

  if (sections_ok) {
    result = OmciSuccess;
    info(fmt::format("Sent {} blocks, {} bytes, checksum 0x{:08x}", committed_sections, committed_bytes,
                     committed_crc.value()));
    const common::Clock::duration limit = o.end_download_timeout > common::Clock::duration::zero()
                                              ? o.end_download_timeout
                                              : std::chrono::seconds(image_size / 1'000'000 + 1);
    const long polls =
        std::max(1L, static_cast<long>(limit / std::chrono::seconds(END_SOFTWARE_DOWNLOAD_DELAY_S)));
    for (long poll = 0; poll < polls; ++poll) {
      if (stopped()) {
        result = OMCI_UPGD_STOPPED_CODE;
        break;
      }
      info("Sending End Software Download");
      const OmciStatus st = engine_->send_end_software_download(p_.entity_id, committed_crc.value(),
                                                                static_cast<uint32_t>(image_size), o.extended);
      result = code_of(st);
      if (result == OmciSuccess) {
        info("End Software Download success");
        break;
      }
      if (result == OmciProcError) {
        ERROR("ONU: {}  End Software Download failed with {}, CRC incorrect ({})", onu_name_,
              upgrade_result_name(result), result);
        break;
      }
      if (result == OmciDeviceBusy || result == OMCI_UPGD_TIMEOUT_CODE) {
        // Still checking the image: ask again.
        info(fmt::format("End Software Download returned {} ({})", upgrade_result_name(result), result));
        if (poll + 1 < polls &&
            !sleep_unless_stopped(clock(), std::chrono::seconds(END_SOFTWARE_DOWNLOAD_DELAY_S), o.stop)) {
          result = OMCI_UPGD_STOPPED_CODE;
          break;
        }
        continue;
      }
      ERROR("ONU: {}  End Software Download failed with {} ({})", onu_name_, upgrade_result_name(result), result);
      break;
    }
  } else if (result != OMCI_UPGD_STOPPED_CODE) {
    // The ONU must not keep a half-received image open. A stopped download
    // does not wait for that answer: the next Start restarts the ONU's.
    engine_->send_end_software_download(p_.entity_id, 0, 0, o.extended);
  }
  if (result == OmciSuccess) info("Upgrade Complete");
  return finish(result);
}

// ---- entry ----

DownloadOutcome sendOmciSoftwareDownload(const OmciSwDownloadRequest& r) {
  const auto parsed = parse_onu_serial(r.onu_serial);
  const std::string name = parsed ? parsed->key() : r.onu_serial;
  try {
    std::optional<NetworkNamespace> ns;
    if (!r.mgmt_netns.empty()) {
      if (!isValidNamespaceName(r.mgmt_netns)) {
        ERROR("ONU: {}  Invalid management namespace for the OMCI upgrade", name);
        return {false, OmciParamError};
      }
      ns.emplace(r.mgmt_netns);
    }
    if (!r.quiet) {
      INFO("ONU: {}  Start Upgrade", name);
      INFO("ONU: {}  Downloading firmware {} ...", name, r.file);
    }
    OmciUpgrade::Params p;
    p.file = r.file;
    p.onu_serial = r.onu_serial;
    p.entity_id = r.entity_id;
    p.verbose = r.verbose;
    p.olt_mac = r.olt_mac;
    p.interface = r.interface;
    p.quiet = r.quiet;
    p.omci_timeout = r.omci_timeout;
    p.clock = r.clock;
    p.transport = r.transport;
    p.console = r.console;
    p.seed = r.seed;
    OmciUpgrade up(std::move(p));
    OmciDownloadOptions o;
    o.window_size = r.window_size;
    o.backoff_divisor = r.backoff_divisor;
    o.backoff_delay_ms = r.backoff_delay_ms;
    o.max_retries = r.max_retries;
    o.status = r.status;
    o.end_download_timeout = r.end_download_timeout;
    o.extended = r.extended;
    o.stop = r.stop;
    int code = OmciParamError;
    try {
      code = up.download_software(o);
    } catch (...) {
      up.cleanup();
      throw;
    }
    up.cleanup();
    if (code == OmciSuccess) {
      if (!r.quiet) INFO("ONU: {}  Finished Upgrade ", name);
    } else {
      ERROR("ONU: {}  Error downloading firmware - error = {} ({})", name, upgrade_result_name(code), code);
    }
    return {code == OmciSuccess, code};
  } catch (const std::exception& e) {
    ERROR("ONU: {}  Error downloading firmware - {}", name, e.what());
    return {false, e.what()};
  }
}

DownloadOutcome sendOmciSoftwareDownload(const std::string& interface, const std::string& olt_mac,
                                         const std::string& file, const std::string& onu_serial, uint16_t entity_id,
                                         int window_size, int backoff_divisor, int backoff_delay_ms, int max_retries,
                                         StatusPost status, int verbose, common::Clock::duration end_download_timeout,
                                         bool quiet, common::Clock::duration omci_timeout, bool extended,
                                         common::Clock* clock,
                                         const std::string& mgmt_netns) {
  OmciSwDownloadRequest r;
  r.interface = interface;
  r.olt_mac = olt_mac;
  r.file = file;
  r.onu_serial = onu_serial;
  r.entity_id = entity_id;
  r.window_size = window_size;
  r.backoff_divisor = backoff_divisor;
  r.backoff_delay_ms = backoff_delay_ms;
  r.max_retries = max_retries;
  r.status = std::move(status);
  r.verbose = verbose;
  r.end_download_timeout = end_download_timeout;
  r.quiet = quiet;
  r.omci_timeout = omci_timeout;
  r.extended = extended;
  r.clock = clock;
  r.mgmt_netns = mgmt_netns;
  return sendOmciSoftwareDownload(r);
}

}  // namespace wuro::omci
