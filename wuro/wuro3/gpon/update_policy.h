#pragma once

namespace wuro { enum class UpdatePolicy : int { NoCheck = 1, BestEffort = 2, Disallow = 3 }; }
