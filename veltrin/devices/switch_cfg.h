#pragma once
// Access to the switch configuration documents ("SWI-CFG"), one read at a
// time: two OLT workers that find the same switch must not both create its
// document from "Default".

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <string>

#include "common/clock.h"

namespace veltrin {

class Collections;

// Any thread; the reads are serialised.
class SwitchCfg {
 public:
  // How long get waits for another thread's read.
  static constexpr auto kLockWait = std::chrono::seconds(5);

  // db and clock are not owned and outlive this object.
  explicit SwitchCfg(Collections& db, common::Clock& clock = common::default_clock());
  SwitchCfg(const SwitchCfg&) = delete;
  SwitchCfg& operator=(const SwitchCfg&) = delete;

  // The switch's "SWI-CFG" document (switch_id: the switch's MAC address),
  // read over a fresh {"SWI": {}} state, so a missing one is created from
  // "Default". Null when another read holds the lock past kLockWait; empty
  // when the document cannot be read.
  nlohmann::ordered_json get(const std::string& switch_id);

 private:
  // Ends a read's hold; logs when there was none to end.
  void release() noexcept;

  Collections& db_;
  common::Clock& clock_;
  std::mutex m_;
  std::condition_variable cv_;
  bool busy_ = false;  // a read is in progress
};

}  // namespace veltrin
