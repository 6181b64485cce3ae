#pragma once
// Status codes of the router platform: 0 is success, anything else a
// platform code whose text cerr_strerror gives.

#include <cstdint>
#include <memory>
#include <string>

namespace dravel::platform {

using Status = int;

inline constexpr Status kOk = 0;
// apphost_init_async: the module was initialised already (accepted).
inline constexpr Status kApphostAlreadyInitialized = 0x4f7a8800;
// Activation result that counts as success besides 0.
inline constexpr Status kApphostActivated = 0x4f7a1200;
// dravel's answer to an operational-data read it cannot build.
inline constexpr Status kOpdataGetFailed = 0x40828800;

// reading: the codes below are this platform's own choice.
inline constexpr Status kFailed = 0x4f000001;
inline constexpr Status kNotFound = 0x4f000002;
inline constexpr Status kInvalidArgument = 0x4f000003;
inline constexpr Status kNoMemory = 0x4f000004;
inline constexpr Status kNotConnected = 0x4f000005;
inline constexpr Status kExists = 0x4f000006;
inline constexpr Status kBusy = 0x4f000007;

// The text of a code; unknown codes get a generic text with the number.
std::string cerr_strerror(Status s);

// What a creating call hands back: the object, or none with the reason.
template <class T>
struct Made {
  std::unique_ptr<T> handle;
  Status status = kOk;
  explicit operator bool() const { return handle != nullptr; }
};

}  // namespace dravel::platform
