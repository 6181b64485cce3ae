#pragma once
// What an OLT's refresh needs of its network-side port.

namespace wuro {

// Owner thread only (the OLT's worker).
class NniPort {
 public:
  virtual ~NniPort() = default;
  virtual int number() const = 0;
  // Reads every attribute the port needs; false when one cannot be had.
  virtual bool initAttributes() = 0;
};

}  // namespace wuro
