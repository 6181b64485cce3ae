#pragma once
// A link whose downstream the OLT encrypts with the keys its ONU announces
// (the EPON link of a DPoE ONU). The OLT's key switching and the key
// exchange listener reach such a link through this: the link classes live
// in a layer above the OLT object.

#include <string>

namespace wuro {

// Any thread: key switching runs on the OLT worker, the encryption check on
// the key exchange listener; implementations keep what they cache for
// these under a lock of their own and never hold it across a request.
class EncryptedLink {
 public:
  virtual ~EncryptedLink() = default;
  // The link MAC as 12 lower-case hex digits without colons.
  virtual std::string linkAddress() const = 0;
  // True when the ONU or the OLT encrypts the link: either mode, as cached
  // or else read from the device, is not Disabled. Nothing read is false.
  virtual bool encryptionConfigured() = 0;
  // keyValue: 32 hex digits.
  virtual bool setEncryptionTransmitKeyOlt(int keyIndex, const std::string& keyValue) = 0;
  virtual bool setEncryptionModeOlt(int mode) = 0;
};

}  // namespace wuro
