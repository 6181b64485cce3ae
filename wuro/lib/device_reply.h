#pragma once
// One device's answer to one request, for PAXU, OMCI and DPoE alike: whether
// it answered, the value of a read (value / empty / no valid data), the
// protocol's response codes in wire order, and the attributes the device
// refused. Immutable after construction; any thread.

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace wuro {

// The response code of one attribute. PAXU and DPoE name it by branch and
// leaf; OMCI by attribute number in `leaf` (branch 0).
struct AttrCode {
  std::uint16_t branch = 0;
  std::uint16_t leaf = 0;
  int code = 0;
  bool operator==(const AttrCode&) const = default;
};

class DeviceReply {
 public:
  // The device did not answer (or answered nothing usable) before the deadline.
  static DeviceReply no_answer() { return DeviceReply{}; }

  // Not sent: refused before it went out (a request that cannot be built),
  // with the protocol's code for that refusal. Neither answered nor ok.
  static DeviceReply refused(int code) {
    DeviceReply r;
    r.codes_ = {code};
    return r;
  }

  // An answer. `failed` lists the attributes the device refused; `ok_overall`
  // is false when the answer as a whole reports a failure (an OMCI result
  // reason, a PAXU message-level code) even with no attribute listed.
  static DeviceReply answer(common::ReadResult value, std::vector<int> codes = {},
                            std::vector<AttrCode> attrs = {}, std::vector<AttrCode> failed = {},
                            bool ok_overall = true) {
    DeviceReply r;
    r.answered_ = true;
    r.value_ = std::move(value);
    r.codes_ = std::move(codes);
    r.attrs_ = std::move(attrs);
    r.failed_ = std::move(failed);
    r.ok_overall_ = ok_overall;
    return r;
  }

  DeviceReply with_instance(std::uint32_t id) && {
    instance_ = id;
    return std::move(*this);
  }
  DeviceReply with_masks(std::uint16_t unsupported, std::uint16_t failed) && {
    unsupported_mask_ = unsupported;
    failed_mask_ = failed;
    return std::move(*this);
  }

  bool answered() const { return answered_; }
  // Answered, and nothing in the answer reports a failure.
  bool ok() const { return answered_ && ok_overall_ && failed_.empty() && failed_mask_ == 0; }
  explicit operator bool() const { return ok(); }

  // The value of a read; no_answer() for a request that was not answered or
  // for a write.
  const common::ReadResult& value() const { return value_; }
  const std::vector<int>& codes() const { return codes_; }
  // The first response code, when the answer carried any.
  std::optional<int> code() const {
    if (codes_.empty()) return std::nullopt;
    return codes_.front();
  }
  // Every attribute's code in wire order, and the refused ones among them.
  const std::vector<AttrCode>& attrs() const { return attrs_; }
  const std::vector<AttrCode>& failed() const { return failed_; }
  // The instance a create made, where the protocol reports one (a PAXU
  // field write names the object it wrote).
  std::optional<std::uint32_t> instance() const { return instance_; }
  // OMCI's attribute masks (bit per attribute, as on the wire); 0 elsewhere.
  std::uint16_t unsupported_mask() const { return unsupported_mask_; }
  std::uint16_t failed_mask() const { return failed_mask_; }

 private:
  bool answered_ = false;
  bool ok_overall_ = false;
  common::ReadResult value_;
  std::vector<int> codes_;
  std::vector<AttrCode> attrs_;
  std::vector<AttrCode> failed_;
  std::optional<std::uint32_t> instance_;
  std::uint16_t unsupported_mask_ = 0;
  std::uint16_t failed_mask_ = 0;
};

}  // namespace wuro
