#pragma once
// Numbers every GPON ONU object shares.

#include <cstddef>

namespace wuro {

inline constexpr int MAX_TRANS_ID = 32767;
inline constexpr int SAFE_TRANS_ID = 32766;
inline constexpr int ANI_G_ME_ID = 32769;         // the default AniG instance
inline constexpr int CIRCUIT_PACK_ME_ID = 384;    // the default CircuitPack instance for self tests
inline constexpr std::size_t MAX_REG_ID_LENGTH = 36;  // bytes of a registration id

}  // namespace wuro
