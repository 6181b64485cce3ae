// Codec table of releases R3.1.1 up to R3.2.0: the entries of R3.2.0, each
// with an encoder, and every encoder sending all fields, except the
// degraded-ONU threshold, which keeps the present-fields encoder.

#include <map>

#include "wuro/lib/paxu/paxu_codec_tables.h"

namespace wuro::paxu {

const PaxuCodecTable& paxu_decode_encode_dict_r3_1_1() {
  static const PaxuCodecTable table = [] {
    auto entries = paxu_decode_encode_dict_r3_2_0().entries();
    std::map<std::string, std::shared_ptr<const PaxuEncoder>> made;
    for (auto& [key, entry] : entries) {
      if (key == "PLOAM Degraded ONU Threshold") continue;
      const auto& dec = *entry.decode;
      // An encoder gained here is named after its decoder.
      std::string name = entry.encode ? entry.encode->name() : "encode" + dec.name().substr(dec.name().find('_'));
      auto& enc = made[name];
      if (!enc)
        enc = std::make_shared<const PaxuEncoder>(name, dec.attr_name(), dec.fields(), EncoderForm::AllFields,
                                                  detail::codec_key_secret(key));
      entry.encode = enc;
    }
    return PaxuCodecTable("R3.1.1", std::move(entries));
  }();
  return table;
}

}  // namespace wuro::paxu
