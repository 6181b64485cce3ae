#pragma once
// The timer context: a managed timer tree on the main event manager with a
// retry leaf and a periodic leaf, both 30 s. Main thread only.

#include <cstdint>
#include <functional>

namespace dravel {

struct DravelCtx;

struct DravelTimer {
  uint8_t retry_count = 0;
  DravelCtx* host = nullptr;
};

}  // namespace dravel
