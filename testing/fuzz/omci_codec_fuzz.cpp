// ONU answers through the OMCI attribute decoders: Get responses, MIB upload
// records, the masked-value codec under any class and mask, and every row
// codec. Nothing may throw or read past the input; rows and plain values
// must re-encode to the bytes they were decoded from.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "wuro/lib/omci/omci_defs.h"
#include "wuro/lib/omci/omci_masked_data.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using nlohmann::ordered_json;
using namespace wuro;
using namespace wuro::omci;

const OmciHelperClass* const kRowCodecs[] = {
    &MeType::instance(),
    &MsgType::instance(),
    &VlanTaggingOperation::instance(),
    &AccessControlRow0::instance(),
    &ControlBlock::instance(),
    &PktDropQThresholds::instance(),
    &MpStatusRow::instance(),
    &ConfigErrorListRow::instance(),
    &DefaultMdLevelRow::instance(),
    &RmepDatabaseRow::instance(),
    &Ipv4MulticastAddressRow::instance(),
    &Ipv6MulticastAddressRow::instance(),
    &Ipv6AddressRow::instance(),
    &CurrentAddressRow::instance(),
    &CurrentOnLinkPrefixRow::instance(),
    &TemperatureSensorValRow::instance(),
    &TemperatureSensorDescRow::instance(),
};

bool within(ByteView part, ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Plain fields decode to a value that encodes back to the same bytes;
// tables (size only) and structured attributes (raw text, encoded from a
// dictionary) do not take that path.
bool round_trips(const EntityClass& c, uint16_t mask) {
  for (int pos : EntityClass::attribute_indices_from_mask(mask)) {
    const EntityClassAttribute* a = c.attribute_at(pos);
    if (a && (a->is_table() || a->helper())) return false;
  }
  return true;
}

void check_masked(const EntityClass& c, uint16_t mask, ByteView values) {
  OrvikOmciMaskedDataStandalone codec("fuzz", c, mask);
  MaskedDecodeResult r = codec.decode(values);
  FUZZ_CHECK(within(r.rest, values));
  (void)r.values.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  if (r.status != DecodeStatus::Ok || !round_trips(c, mask)) return;
  // Re-encode with the positions the class has.
  uint16_t known = 0;
  for (int pos : EntityClass::attribute_indices_from_mask(mask))
    if (c.attribute_at(pos)) known |= EntityClass::mask_bit(pos);
  Bytes again;
  OrvikOmciMaskedDataStandalone(" ", c, known).encode(again, r.values);
  size_t used = values.size() - r.rest.size();
  FUZZ_CHECK(again.size() == used);
  for (size_t i = 0; i < used; ++i) FUZZ_CHECK(again[i] == values[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);

  GetResponse g = decode_get_response(in);
  (void)g.values.dump();
  MibUploadRecord m = decode_mib_upload_next(in);
  (void)m.attributes.dump();
  MibUploadRecord mt = decode_mib_upload_next(in, false);
  for (const auto& [name, value] : mt.attributes.items()) (void)table_size_of(value);

  auto classes = entity_classes();
  // The same messages naming a class of the catalogue, so that their values
  // are decoded rather than refused as an unknown class.
  if (size >= 1) {
    const EntityClass& c = *classes[data[0] % classes.size()];
    Bytes msg(in.begin(), in.end());
    msg.resize(std::max<size_t>(msg.size(), OMCI_MIB_RSP_VALUES), 0);
    msg[OMCI_MSG_ME_CLASS] = msg[OMCI_MIB_RSP_ME_CLASS] = static_cast<uint8_t>(c.class_id() >> 8);
    msg[OMCI_MSG_ME_CLASS + 1] = msg[OMCI_MIB_RSP_ME_CLASS + 1] = static_cast<uint8_t>(c.class_id());
    GetResponse gk = decode_get_response(msg);
    FUZZ_CHECK(gk.class_id == c.class_id() && gk.status != DecodeStatus::UnknownClass);
    FUZZ_CHECK(gk.values.size() <= EntityClass::attribute_indices_from_mask(gk.attribute_mask).size());
    MibUploadRecord mk = decode_mib_upload_next(msg);
    FUZZ_CHECK(mk.class_id == c.class_id() && mk.status != DecodeStatus::UnknownClass);
    for (const auto& [name, value] : mk.attributes.items()) {
      const EntityClassAttribute* a = c.attribute(name);
      FUZZ_CHECK(a && !a->is_table() && (mk.attribute_mask & EntityClass::mask_bit(*c.attribute_index(name))));
    }
  }

  // Any class of the catalogue with any mask over the rest of the input.
  if (size >= 3) {
    const EntityClass& c = *classes[data[0] % classes.size()];
    uint16_t mask = static_cast<uint16_t>(data[1] << 8 | data[2]);
    check_masked(c, mask, in.subspan(3));
  }

  // Every row codec over the input, row after row, as a table is split.
  for (const OmciHelperClass* codec : kRowCodecs) {
    ByteView rest = in;
    for (int rows = 0; rows < 4; ++rows) {
      auto row = codec->decode_row(rest);
      if (!row) {
        FUZZ_CHECK(rest.size() < codec->length());
        break;
      }
      Bytes again = codec->encode(*row);
      FUZZ_CHECK(again.size() == codec->length());
      for (size_t i = 0; i < again.size(); ++i) FUZZ_CHECK(again[i] == rest[i]);
      rest = rest.subspan(codec->length());
    }
    (void)codec->decode(in).dump();
  }
  return 0;
}
