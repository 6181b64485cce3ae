#pragma once
// Registration of the operational data: bind, the get function set on the
// main event manager, and the records. Main thread only.

namespace dravel {

struct DravelCtx;

// 0 or 1.
int dravel_edm_init(DravelCtx& ctx);

}  // namespace dravel
