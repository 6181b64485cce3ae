#pragma once
// Chooses the codec table for an OLT's running firmware release. One
// instance per management interface, shared by all its OLT transports.
// Immutable after construction; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuro/lib/paxu/paxu_codec.h"
#include "wuro/lib/sniffers.h"

namespace wuro::paxu {

// The instance GlobalSniffers keeps for its interface (SharedPaxuLookup), so
// that every OLT transport of the interface shares one. Immutable after
// construction; any thread.
class PaxuDecodeEncodeLookup final : public SharedPaxuLookup {
 public:
  // Builds all six tables.
  PaxuDecodeEncodeLookup();

  // `olt_version` is the OLT's "Rlse Ver", a blank and the build SHA in
  // parentheses, or empty before the first refresh; `olt_address` appears
  // only in messages. Never an empty table.
  const PaxuCodecTable& get_decode_encode_dict(std::string_view olt_address, std::string_view olt_version) const;
  // The key of the table get_decode_encode_dict chooses.
  std::string_view select_key(std::string_view olt_address, std::string_view olt_version) const;

  // Table key ("default", "R4.0.0", ... "R2.3.0") to table, in that order.
  const std::vector<std::pair<std::string, const PaxuCodecTable*>>& lookup() const { return lookup_; }
  // Throws std::out_of_range for a key that is not in `lookup`.
  const PaxuCodecTable& table(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, const PaxuCodecTable*>> lookup_;
};

}  // namespace wuro::paxu
