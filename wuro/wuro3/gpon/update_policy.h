#pragma once
// How a configuration update treats what the ONU already holds.

namespace wuro {

enum class UpdatePolicy : int {
  NoCheck = 1,
  BestEffort = 2,
  Disallow = 3,
};

}  // namespace wuro
