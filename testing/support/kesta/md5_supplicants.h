#pragma once
// Scripted EAP-MD5 supplicants behind the relay end of the authenticator's
// veth: each answers the identity request with its name and the MD5
// challenge with its password, and records the Success or Failure it gets.
// Owner thread only.

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string>

#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/relay_end.h"

namespace testkit::kesta {

class Md5Supplicants {
 public:
  struct Supplicant {
    std::string identity = "alice";
    std::string password = "alice-pw";
    int identity_requests = 0;
    int challenges = 0;
    bool success = false;
    bool failure = false;
    Bytes block = relay_block();  // the RelayData block of every frame it sends
    int frames_sent = 0;          // EAPOL frames, the Start included
    int frames_received = 0;      // EAPOL frames addressed to it
  };

  explicit Md5Supplicants(RelayEnd& relay) : relay_(relay) {}

  Supplicant& add(const Mac& mac, std::string identity = "alice", std::string password = "alice-pw") {
    Supplicant& s = subs_[mac];
    s.identity = std::move(identity);
    s.password = std::move(password);
    return s;
  }
  void start(const Mac& mac) {
    Supplicant& s = subs_.at(mac);
    relay_.send(relay_frame(mac, eapol(1), s.block));
    ++s.frames_sent;
  }
  Supplicant& at(const Mac& mac) { return subs_.at(mac); }

  // Reads every frame waiting at the relay end and answers it.
  void answer() {
    while (auto f = relay_.poll()) {
      if (f->size() < 22) continue;
      Mac dst;
      std::copy(f->begin(), f->begin() + 6, dst.begin());
      auto it = subs_.find(dst);
      if (it == subs_.end()) continue;
      Supplicant& s = it->second;
      ++s.frames_received;
      const uint8_t code = (*f)[18], id = (*f)[19];
      if (code == 3) s.success = true;
      if (code == 4) s.failure = true;
      if (code != 1 || f->size() < 23) continue;
      if ((*f)[22] == 1) {
        ++s.identity_requests;
        relay_.send(relay_frame(dst, eapol(0, eap(2, id, 1, Bytes(s.identity.begin(), s.identity.end()))), s.block));
        ++s.frames_sent;
      } else if ((*f)[22] == 4 && f->size() >= 40) {
        ++s.challenges;
        relay_.send(md5_answer(dst, id, Bytes(f->begin() + 24, f->begin() + 40), s.password, s.block));
        ++s.frames_sent;
      }
    }
  }

 private:
  static Bytes md5_answer(const Mac& cpe, uint8_t id, const Bytes& challenge, const std::string& pw,
                          const Bytes& block) {
    Bytes in{id};
    in.insert(in.end(), pw.begin(), pw.end());
    in.insert(in.end(), challenge.begin(), challenge.end());
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), h, &n, EVP_md5(), nullptr);
    Bytes data{16};
    data.insert(data.end(), h, h + 16);
    return relay_frame(cpe, eapol(0, eap(2, id, 4, data)), block);
  }

  RelayEnd& relay_;
  std::map<Mac, Supplicant> subs_;
};

}  // namespace testkit::kesta
