#pragma once
// Interface probes, the management interface value object and thread naming.

#include <pthread.h>

#include <string>

namespace wuro {

// MAC of the interface as lower-case colon text, read inside `ns` (or the
// process-wide namespace); "" with an ERROR line when it cannot be read.
std::string getHwAddr(const std::string& ifname, const std::string& ns = "");
// UP and RUNNING both set, probed inside the management namespace.
bool isIfStateUp(const std::string& ifname);

// Immutable after construction.
class MgmtInterface {
 public:
  explicit MgmtInterface(std::string name);
  // An interface whose MAC is already known (emulated set-ups and tests).
  MgmtInterface(std::string name, std::string mac) : name_(std::move(name)), mac_(std::move(mac)) {}
  const std::string& getName() const;
  const std::string& getMacAddress() const;
  bool operator==(const MgmtInterface& o) const { return name_ == o.name_; }

 private:
  std::string name_;
  std::string mac_;
};

// Names threads for the kernel. Owner thread only.
class ThreadUtil {
 public:
  ThreadUtil();
  // Cuts the name to 15 bytes; 0 on success, -1 on failure.
  int pthread_setname_np(const std::string& name) const;
  int pthread_setname_np(const std::string& name, pthread_t thread) const;
  static long gettid();
  static pthread_t pthread_self();

 private:
  pthread_t creator_;
};

}  // namespace wuro
