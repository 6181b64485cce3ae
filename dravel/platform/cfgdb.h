#pragma once
// Configuration database: dravel binds below its path, registers a verify
// and an apply function, and gets each change of its item first for
// verification and, when accepted, for apply (like a commit).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

// Event bits of a change.
inline constexpr int kCfgEventSet = 2;
inline constexpr int kCfgEventDelete = 4;

// Password encodings of pw_valid and pw_decrypt.
inline constexpr int kPasswordType7 = 7;

// A tuple value: its fields in order, each present or absent.
struct CfgTuple {
  std::vector<std::optional<std::string>> fields;
};

struct CfgItem {
  std::string path;                   // "/cfg/gl/dravel/ord_z/cfg_file"
  std::vector<std::string> elements;  // path elements below the bind path
  int event = 0;                      // kCfgEventSet, kCfgEventDelete or another
  std::optional<CfgTuple> value;      // none for a delete or an empty set
};

// Answers accepted (true) or not.
using CfgVerifyFn = std::function<bool(const CfgItem&)>;
// Answers 0 when done, 1 for a refused value.
using CfgApplyFn = std::function<int(const CfgItem&)>;

class CfgdbConn {
 public:
  virtual ~CfgdbConn() = default;
  virtual const std::string& bind_path() const = 0;
};

// The verify and apply function set.
class CfgVerifyApplyFns {
 public:
  virtual ~CfgVerifyApplyFns() = default;
  virtual void set_verify(CfgVerifyFn fn) = 0;
  virtual void set_apply(CfgApplyFn fn) = 0;
};

// Owner thread of the manager the functions are registered on.
class Cfgdb {
 public:
  virtual ~Cfgdb() = default;
  virtual Made<CfgdbConn> bind(const std::string& path) = 0;
  virtual Made<CfgVerifyApplyFns> verify_apply_fns_init() = 0;
  // Registers the set on `evm`; dravel's registration values are 1, 7 and 21.
  virtual Status register_verify_apply(CfgdbConn& conn, CfgVerifyApplyFns& fns, EventManager& evm, int a, int b,
                                       int c) = 0;
  // tuple_unpack_mask: fills `out` (one text per "%s" of `format`, empty when
  // absent) and sets bit 1 << i in `mask` for each present field i.
  virtual Status tuple_unpack_mask(const CfgTuple& tuple, std::string_view format, std::vector<std::string>& out,
                                   std::uint32_t& mask) = 0;
  // The tuple as trace text.
  virtual std::string tuple_text(const CfgTuple& tuple) = 0;
  virtual bool pw_valid(int type, std::string_view encoded) = 0;
  virtual Status pw_decrypt(int type, std::string_view encoded, std::string& plain) = 0;
};

}  // namespace dravel::platform
