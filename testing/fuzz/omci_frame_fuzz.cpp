// Received OMCI frames through the engine: the message codec, the payload
// parse behind response matching, alarm notifications, Create contents, and
// whole operations (Get, Get Next, MIB Upload Next, Get All Alarms Next)
// answered with the fuzz input, fix-ups included. Nothing may throw or read
// past the input; a baseline message that decodes must rebuild the same
// 40 bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "wuro/lib/omci/omci_common.h"
#include "testing/support/wuro/lib/omci/omci_fake_onu.h"
#include "wuro/lib/omci/omci_masked_data.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace wuro;
using namespace wuro::omci;

void check_codec(ByteView in) {
  OmciMessageDecode d = decode_omci_message(in);
  if (d && !d.message.extended()) {
    Bytes again = encode_omci_message(d.message);
    FUZZ_CHECK(again.size() == OMCI_MSG_LEN);
    FUZZ_CHECK(std::equal(again.begin(), again.begin() + 40, in.begin()));
  }
  if (d && d.message.extended()) {
    Bytes again = encode_omci_message(d.message);
    FUZZ_CHECK(again.size() <= in.size());
    FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin()));
  }
  ParsedOmci p = parse_omci_payload(in);
  FUZZ_CHECK(p.valid == (in.size() >= 18 && (in[11] == 0x0A ? 16 : 18) < in.size()));
  if (auto a = decode_alarm_notification(in)) FUZZ_CHECK(a->bitmap.size() == 28);
  if (in.size() >= 2) {
    auto c = decode_create_contents(static_cast<int>(in[0] << 8 | in[1]), in.subspan(2));
    (void)c.values.dump();
  }
}

// The fuzz input is the ONU's answer (from the transaction id on, the id
// patched to match so the decoders behind the match are reached).
void check_operations(ByteView in) {
  common::ManualClock clock;
  testing::FakeOnu onu(clock);
  onu.script = [&](const testing::SeenRequest& r) {
    Bytes m(in.begin(), in.end());
    if (m.size() >= 2) {
      m[0] = static_cast<uint8_t>(r.tid >> 8);
      m[1] = static_cast<uint8_t>(r.tid);
    }
    return std::vector<Bytes>{m};
  };
  OmciCommon_1904_2 e(&onu, "ABCD", "1a2b", {}, 0, "olt", [] { return false; }, std::chrono::seconds(3), &clock);
  const char* classes[] = {"OnuG", "VlanTaggingFilterData", "Ieee8021pMapperServiceProfile", "PriorityQueue",
                           "Dot1agMep", "ExtendedVlanTaggingOperationConfigurationData"};
  const char* cls = classes[in.empty() ? 0 : in[in.size() - 1] % std::size(classes)];
  (void)e.get_me(cls).value().dump();
  (void)e.get_next_me("Omci", 0, "me_type_table", 0);
  auto rec = e.mib_upload_next(0);
  (void)rec.attributes.dump();
  (void)e.get_all_alarms_next(0);
  (void)e.send_start_software_download(1, 7, 1000, in.size() % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  check_codec(in);
  check_operations(in);
  // The same bytes as a whole frame: the payload starts at byte 15.
  if (size > OMCI_FRAME_PAYLOAD_OFFSET) (void)parse_omci_payload(in.subspan(OMCI_FRAME_PAYLOAD_OFFSET));
  return 0;
}
