#pragma once
// Registration of the configuration item: bind, the verify and apply
// function set, registered on the main event manager. Main thread only.

namespace dravel {

struct DravelCtx;

inline constexpr const char* kCfgdbLibrary = "/usr/lib/router/libcfgdb.so";

// 0 or the platform's error.
int dravel_cfgdb_register(DravelCtx& ctx);

}  // namespace dravel
