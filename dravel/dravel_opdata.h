#pragma once
// Registration of the operational data: bind, the get function set on the
// main event manager, and the records. Main thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dravel/platform/opdata.h"

namespace dravel {

struct DravelCtx;

// 0 or 1.
int dravel_edm_init(DravelCtx& ctx);

// The get handler: 0 with the encoded "dravel_details" record and data type
// 7 in `req`, or an error code (0x40828800 before the encoding).
platform::Status dravel_edm_get(DravelCtx* ctx, platform::OpdataGetRequest* req);

// The record's value as it is encoded, built from the host context; none
// when the port table's lock is missing.
std::optional<platform::RecValue> dravel_details_value(DravelCtx& ctx);

// Lower-case hexadecimal pairs joined by colons.
std::string dravel_mac_text(const std::array<uint8_t, 6>& mac);

}  // namespace dravel
