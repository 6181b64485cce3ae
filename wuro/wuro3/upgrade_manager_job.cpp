// The download a job runs: the ONU id picks OMCI (a serial) or DPoE (a MAC).

#include <stdexcept>

#include <fmt/format.h>

#include "wuro/lib/dpoe/dpoe_fw_download.h"
#include "wuro/lib/omci/omci_sw_download.h"
#include "wuro/wuro3/upgrade_manager.h"

namespace wuro {

namespace {
constexpr FwDownloadOptions kDefaults{};
static_assert(kDefaults.window_size == omci::DEFAULT_WINDOW_SIZE);
static_assert(kDefaults.backoff_divisor == omci::WINDOW_SIZE_BACKOFF_DIVISOR);
static_assert(kDefaults.backoff_delay_ms == omci::BACKOFF_DELAY_MS);
static_assert(kDefaults.max_retries == omci::DOWNLOAD_MAX_RETRIES);
static_assert(kDefaults.omci_timeout == omci::MAX_UPGD_OMCI_RESP_TIMEOUT);
}  // namespace

DownloadOutcome run_firmware_download(const FwDownloadArgs& a, const StatusPost& post) {
  const auto& o = a.opts;
  const std::string netns = o.mgmt_netns.value_or("");
  if (a.onu_id.find(':') == std::string::npos) {
    if (a.entity_id < 0 || a.entity_id > 0xFFFF)
      throw std::invalid_argument(fmt::format("entity id {} out of range", a.entity_id));
    omci::OmciSwDownloadRequest r;
    r.interface = a.interface;
    r.olt_mac = a.olt_id;
    r.file = a.file;
    r.onu_serial = a.onu_id;
    r.entity_id = static_cast<uint16_t>(a.entity_id);
    r.window_size = o.window_size;
    r.backoff_divisor = o.backoff_divisor;
    r.backoff_delay_ms = o.backoff_delay_ms;
    r.max_retries = o.max_retries;
    r.status = post;
    r.verbose = o.verbose;
    r.end_download_timeout = o.end_download_timeout;
    r.quiet = o.quiet;
    r.omci_timeout = o.omci_timeout;
    r.extended = o.extended;
    r.mgmt_netns = netns;
    r.stop = a.stop;
    return omci::sendOmciSoftwareDownload(r);
  }
  const common::Clock::duration final_ack =
      o.end_download_timeout != common::Clock::duration::zero() ? o.end_download_timeout : dpoe::FINAL_ACK_TIMEOUT;
  return dpoe::sendDpoeSoftwareDownload(a.interface, a.olt_id, a.file, a.onu_id, post, o.verbose, o.quiet,
                                        o.ensure_min, final_ack, nullptr, netns, a.stop);
}

}  // namespace wuro
