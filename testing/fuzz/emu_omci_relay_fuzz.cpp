// Bytes through the device emulator's OMCI frame parser and, wrapped as a
// request to an emulated ONU, through the relay's handlers: nothing may throw,
// crash or over-read, and a parsed frame must rebuild to a frame that parses
// to the same message.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "testing/emulator/omci_classes.h"
#include "testing/emulator/omci_personality.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace testkit::emu;

const uint8_t kRequests[] = {omci_mt::Create,
                             omci_mt::Delete,
                             omci_mt::Set,
                             omci_mt::Get,
                             omci_mt::GetAllAlarms,
                             omci_mt::GetAllAlarmsNext,
                             omci_mt::MibUpload,
                             omci_mt::MibUploadNext,
                             omci_mt::MibReset,
                             omci_mt::Test,
                             omci_mt::StartSoftwareDownload,
                             omci_mt::DownloadSection,
                             omci_mt::DownloadSectionLast,
                             omci_mt::EndSoftwareDownload,
                             omci_mt::ActivateImage,
                             omci_mt::CommitImage,
                             omci_mt::SynchronizeTime,
                             omci_mt::Reboot,
                             omci_mt::GetNext,
                             omci_mt::GetCurrentData};

struct Rig {
  Emulator emu{Options{"", "fuzz0"}};
  Device& olt = emu.add_device("02:00:00:00:0a:01");
  OmciOlt relay{olt};
  Rig() {
    relay.set_sender([](const Bytes& f) {
      FUZZ_CHECK(parse_omci_frame(f).msg.has_value());  // every answer is a well-formed frame
      return true;
    });
    relay.add_onu("ABCD", 0x1234);
  }
};

void check_round_trip(const Bytes& frame) {
  OmciParsed p = parse_omci_frame(frame);
  if (!p.msg) return;
  OmciParsed again = parse_omci_frame(build_omci_frame(*p.msg));
  FUZZ_CHECK(again.msg.has_value());
  const OmciMessage &a = *p.msg, &b = *again.msg;
  FUZZ_CHECK(a.tid == b.tid && a.msg_type == b.msg_type && a.device_id == b.device_id && a.class_id == b.class_id &&
             a.instance == b.instance && a.vendor_id == b.vendor_id && a.vssn == b.vssn && a.contents == b.contents);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  const Bytes raw(data, data + size);
  check_round_trip(raw);
  rig.relay.deliver(raw);
  if (size < 6) return 0;
  // The same bytes as a request to the ONU: type and class steered to ones it knows.
  Bytes f = from_hex("02 00 00 00 0a 01 02 00 00 00 0c 01 a8 c8 0c 41 42 43 44 00 00 12 34");
  f.push_back(data[0]);
  f.push_back(data[1]);
  f.push_back(kRequests[data[2] % std::size(kRequests)]);
  f.push_back(data[3] & 1 ? kOmciExtended : kOmciBaseline);
  const auto& classes = omci_classes();
  const uint16_t cls = classes[data[4] % classes.size()].id;
  f.push_back(static_cast<uint8_t>(cls >> 8));
  f.push_back(static_cast<uint8_t>(cls));
  f.insert(f.end(), data + 5, data + size);
  check_round_trip(f);
  rig.relay.deliver(f);
  return 0;
}
