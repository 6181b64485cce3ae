// Frames reaching the software download: the receive thread's software
// filter (which must agree with its kernel filter) and store, and a whole
// download whose every answer is the fuzz input. Nothing may throw or read
// past the input, and the download must end with a code it can name.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/fuzz/fuzz_check.h"
#include "testing/support/wuro/lib/omci/omci_fake_onu.h"
#include "wuro/lib/omci/omci_sw_download.h"
#include "wuro/lib/sockets.h"

namespace {

using namespace wuro;
using namespace wuro::omci;

constexpr const char* kOlt = "02:00:00:00:01:01";
constexpr const char* kHost = "02:00:00:00:00:aa";

// A 100-byte image written once: four baseline sections.
const std::string& image_path() {
  static const std::string path = [] {
    char name[] = "/tmp/omci_sw_fuzz_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    uint8_t data[100];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
    if (::write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(image_path().c_str()); });
    return std::string(name);
  }();
  return path;
}

void check_filter(ByteView in) {
  static auto mgmt = std::make_shared<MgmtInterface>("lo", kHost);
  static Omci_Upgrade_Sniffer_Thread* t = [] {
    auto* s = new Omci_Upgrade_Sniffer_Thread(mgmt, kOlt, OnuSerial{"ABCD", 0x1a2b});
    s->use_software_filter(true);
    return s;
  }();
  static const BpfProgramFilter kernel(t->filter_text());
  const bool keep = !t->_filter_frame(in);
  if (in.size() >= 26) FUZZ_CHECK(keep == kernel.matches(in));
  if (keep) {
    FUZZ_CHECK(in.size() >= 26 && in[25] >= 51 && in[25] <= 53);
    t->file_frame(Bytes(in.begin(), in.end()));
    auto f = t->chk_for_frames("ABCD00001a2b");
    FUZZ_CHECK(f && f->size() == in.size());
  }
}

// The input answers every request (from the transaction id on, the id
// patched to match); the first byte picks baseline or extended sections.
void check_download(ByteView in) {
  common::ManualClock clock;
  clock.set_auto_advance(true);
  testing::FakeOnu onu(clock);
  onu.script = [&](const testing::SeenRequest& r) {
    Bytes m(in.begin(), in.end());
    if (m.size() >= 2) {
      m[0] = static_cast<uint8_t>(r.tid >> 8);
      m[1] = static_cast<uint8_t>(r.tid);
    }
    return std::vector<Bytes>{m};
  };
  OmciSwDownloadRequest r;
  r.olt_mac = kOlt;
  r.file = image_path();
  r.onu_serial = "ABCD-1a2b";
  r.clock = &clock;
  r.transport = &onu;
  r.console = nullptr;
  r.quiet = true;
  r.seed = 1;
  r.backoff_delay_ms = 1;
  r.extended = !in.empty() && (in[0] & 1);
  int posts = 0;
  r.status = [&](const FwUpgradeStatus& s) {
    ++posts;
    FUZZ_CHECK(s["Progress"].get<int>() >= 0 && s["Progress"].get<int>() <= 100);
  };
  const DownloadOutcome out = sendOmciSoftwareDownload(r);
  FUZZ_CHECK(out.code.is_number_integer());
  const int code = out.code.get<int>();
  FUZZ_CHECK(code >= OMCI_UPGD_TIMEOUT_CODE && code <= 255);
  FUZZ_CHECK(out.ok == (code == 0));
  FUZZ_CHECK(posts >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  check_filter(in);
  check_download(in);
  return 0;
}
