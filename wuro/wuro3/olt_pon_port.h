#pragma once
// What the OLT object needs of its PON port: initialisation by refresh, the
// heartbeat-template flag an OLT reset clears, and the FEC settings it lists.

#include <nlohmann/json.hpp>

namespace wuro {

// Owner thread only (the OLT's worker).
class OltPonPort {
 public:
  virtual ~OltPonPort() = default;
  virtual int number() const = 0;
  // Reads every attribute the port needs; false when one cannot be had.
  virtual bool initAttributes() = 0;
  // After an OLT reset the template must be sent again.
  virtual void setHbtxTemplateSent(bool sent) = 0;
  // Cached values, as the port's own info lists them.
  virtual nlohmann::ordered_json getDsFec() const = 0;
  virtual nlohmann::ordered_json getUsFec() const = 0;
};

}  // namespace wuro
