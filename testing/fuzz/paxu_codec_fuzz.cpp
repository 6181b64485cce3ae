// OLT answers through the PAXU element-container walker, the object-context
// parser and every value decoder of the six codec tables. Nothing may throw
// or over-read; every decoded value must print as JSON; and a record that
// decodes with all its fields re-encodes to a value that decodes the same.
//
// Input: byte 0 picks what to exercise, byte 1 a decoder or a golden value,
// the rest is the value or, for golden values, (position, byte) edits.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "wuro/lib/paxu/paxu_codec_tables.h"
#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/paxu_obj_ctxt.h"
#include "wuro/lib/wuro_log.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using nlohmann::ordered_json;
using namespace wuro;
using namespace wuro::paxu;

struct Codec {
  const PaxuDecoder* decode;
  const PaxuEncoder* encode;  // present-fields form only, or null
};

const std::vector<Codec>& codecs() {
  static const std::vector<Codec> all = [] {
    std::vector<Codec> v;
    const PaxuCodecTable* tables[] = {&paxu_decode_encode_dict(),       &paxu_decode_encode_dict_r4_0_0(),
                                      &paxu_decode_encode_dict_r3_2_0(), &paxu_decode_encode_dict_r3_1_1(),
                                      &paxu_decode_encode_dict_r3_0_0(), &paxu_decode_encode_dict_r2_3_0()};
    for (const auto* t : tables)
      for (const auto& [key, e] : t->entries()) {
        const PaxuEncoder* enc =
            e.encode && e.encode->form() == EncoderForm::PresentFields ? e.encode.get() : nullptr;
        v.push_back({e.decode.get(), enc});
      }
    return v;
  }();
  return all;
}

// Trees that reach every EC type, lists of sequences and nesting.
const std::vector<EcDescriptor>& trees() {
  static const std::vector<EcDescriptor> all = [] {
    auto tag = EcDescriptor(EcType::SEQUENCE, "TagMatch", nullptr,
                            {EcDescriptor(EcType::UI, "Tpid"), EcDescriptor(EcType::UI, "Vid")});
    auto tags = [&](const char* n) { return EcDescriptor(EcType::LIST, n, nullptr, {tag}); };
    auto inlet = EcDescriptor(EcType::SEQUENCE, "Entry", nullptr,
                              {EcDescriptor(EcType::OC, "Source"), tags("TagMatchList"), EcDescriptor(EcType::UI, "Pop"),
                               tags("TagOpSetList"), tags("TagOpPushList")});
    std::vector<EcDescriptor> v;
    v.push_back(EcDescriptor(EcType::SEQUENCE, "all", nullptr,
                             {EcDescriptor(EcType::UI, "ui"), EcDescriptor(EcType::SI, "si"),
                              EcDescriptor(EcType::MAC, "mac"), EcDescriptor(EcType::OC, "oc"),
                              EcDescriptor(EcType::CA, "ca"), EcDescriptor(EcType::OA, "oa"),
                              EcDescriptor(EcType::VD, "vd"), EcDescriptor(static_cast<EcType>(0), "odd")}));
    v.push_back(EcDescriptor(EcType::LIST, "inlets", nullptr, {inlet}));
    v.push_back(EcDescriptor(EcType::LIST, "deep", nullptr,
                             {EcDescriptor(EcType::LIST, "l2", nullptr,
                                           {EcDescriptor(EcType::LIST, "l3", nullptr, {EcDescriptor(EcType::CA, "t")})})}));
    for (auto t : {EcType::UI, EcType::SI, EcType::MAC, EcType::OC, EcType::CA, EcType::OA, EcType::VD})
      v.push_back(EcDescriptor(t, "scalar"));
    return v;
  }();
  return all;
}

const std::vector<Bytes>& goldens() {
  static const std::vector<Bytes> all = {
      {0x00, 0x04, 0x01, 0x3C, 0x01, 0x01},
      {0x00, 0x03, 0x02, 0x80, 0x80},
      {0x00, 0x11, 0x10, 0x08, 0x0C, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, 0x05, 0x06, 0x00, 0x1A, 0x2B, 0xCC, 0xDD, 0xEE},
      {0x00, 0x0C, 0x0B, 0x03, 0x01, 0x02, 0x03, 0x02, 0xFF, 0x80, 0x02, 'o', 'k', 0x81, 0x00, 0x01},
      {0x00, 0x09, 0x08, 0x0C, 0x02, 0x5D, 0x04, 0x00, 0x00, 0x00, 0x01},
  };
  return all;
}

void check_printable(const ordered_json& v) { (void)v.dump(); }

Bytes with_len16(ByteView data) {
  Bytes out;
  out.reserve(data.size() + 2);
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void run_codec(const Codec& c, ByteView value) {
  auto r = (*c.decode)(value);
  check_printable(r.value());
  if (!r.has_value() || !c.encode || !r.value().is_object()) return;
  const auto& rec = r.value();
  if (rec.size() != c.decode->fields().size()) return;
  // An empty text (a text EC starting with NUL) goes back as the empty EC,
  // which decodes as null: both mean no text.
  for (const auto& [k, v] : rec.items())
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return;
  Bytes ec;
  try {
    ec = (*c.encode)(rec);
  } catch (const PaxuCodecError&) {
    return;  // a decoded value the encoder cannot carry (an instance wider than 32 bits)
  }
  FUZZ_CHECK(!ec.empty());
  std::list<Bytes> storage;
  auto joined = EcDescriptor::split_ecs(ec, false, storage);
  FUZZ_CHECK(joined.size() == 1);
  auto r2 = (*c.decode)(with_len16(joined[0].data));
  FUZZ_CHECK(r2.has_value() && r2.value() == rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Malformed input logs on every call; the messages are not under test.
  static const bool quiet = (wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] % 5;
  const std::uint8_t pick = data[1];
  ByteView rest(data + 2, size - 2);
  try {
    switch (mode) {
      case 0: {
        const auto& t = trees()[pick % trees().size()];
        check_printable(t.decode(rest));
        break;
      }
      case 1: {
        const auto& c = codecs()[pick % codecs().size()];
        run_codec(c, with_len16(rest));
        run_codec(c, rest);  // the length as the OLT sent it, possibly lying
        break;
      }
      case 2: {
        Bytes g = goldens()[pick % goldens().size()];
        for (std::size_t i = 0; i + 1 < rest.size(); i += 2) g[rest[i] % g.size()] = rest[i + 1];
        if (rest.size() % 2) g.resize(rest.back() % (g.size() + 1));
        for (const auto& c : codecs()) run_codec(c, g);
        break;
      }
      case 3: {
        auto p = get_paxu_obj_ctxt_vc(rest);
        FUZZ_CHECK(p.rest.data() >= rest.data() && p.rest.data() + p.rest.size() == rest.data() + rest.size());
        if (p.context) FUZZ_CHECK(p.rest.size() + 5 <= rest.size());
        break;
      }
      default: {
        std::list<Bytes> storage;
        std::size_t total = 0;
        for (const auto& ec : EcDescriptor::split_ecs(rest, pick & 1, storage)) total += ec.data.size();
        // Joined data never exceeds the input.
        FUZZ_CHECK(total <= rest.size());
        break;
      }
    }
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
