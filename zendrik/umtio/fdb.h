#pragma once
// The forwarding table: every CPE the relay has seen, where it sits (OLT, UMT
// channel, ONU, service), its tags and the state of its protocols; and the
// bookkeeping of the "FDB" thread that writes the CPE state documents.
//
// Any thread. One lock guards the table and every entry's fields: the relays,
// the listener callbacks and the writer all touch the same entries, so fields
// are only read as copies taken under it (fields()).

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"

namespace zendrik {

struct Umt;

enum class FdbProtocol { eapol = 0, dhcpv4 = 1, dhcpv6 = 2, pppoe = 3 };
inline constexpr std::array<FdbProtocol, 4> kFdbProtocols = {FdbProtocol::eapol, FdbProtocol::dhcpv4,
                                                             FdbProtocol::dhcpv6, FdbProtocol::pppoe};

struct FdbFlags {
  bool auth = false;
  bool dhcpv4 = false;
  bool dhcpv6 = false;
  bool pppoe = false;
  bool on(FdbProtocol p) const;
};

// What the look-up of an ONU by (OLT, channel) gives.
struct FdbOnuLookup {
  std::string onu_id;
  std::string service_name;
  nlohmann::ordered_json onu_state;
  nlohmann::ordered_json onu_cfg;
};

// What the table needs from the database. Any thread.
class FdbStore {
 public:
  virtual ~FdbStore() = default;
  virtual std::optional<FdbOnuLookup> get_onu_and_service_fields(const std::string& olt_mac, int channel) = 0;
  // ONU-CPE-STATE first, then CPE-STATE; true when both were written.
  virtual bool write_client_state(const std::string& onu_id, const std::string& cpe_mac,
                                  const nlohmann::ordered_json& onu_cpe_state,
                                  const nlohmann::ordered_json& cpe_state) = 0;
  // One upsert of the ONU's ONU-CPE-STATE: "CPEs".<mac> unset for each MAC,
  // "CPE"."Delete Count" set to count. The MACs are canonical.
  virtual bool delete_cpes(const std::string& onu_id, int64_t count, const std::vector<std::string>& macs) = 0;
  // Removes the CPE-STATE document of the MAC when its "ONU"."ID" is onu_id.
  virtual void delete_cpe_state(const std::string& mac, const std::string& onu_id) = 0;
  // Every ONU-CPE-STATE document; nothing when they cannot be read.
  virtual std::optional<std::vector<nlohmann::ordered_json>> read_onu_cpe_states() = 0;
  // Reads the capped-collection sizes of CNTL-CFG again.
  virtual void update_capped_collection_sizes() = 0;
};

// The RADIUS failure settings of CNTL-CFG, each 0 when missing.
struct FdbAuthFailureCfg {
  int64_t max_retry = 0;
  common::Clock::duration held_period{};
  common::Clock::duration quiet_period{};
  common::Clock::duration failure_period{};
  common::Clock::duration reauthentication_period{};
};

// One CPE. `fields` is guarded by the owning FDB's lock; a key that is absent
// is a field of a protocol that is off, a null value an empty field.
struct FdbEntry {
  explicit FdbEntry(std::string m) : mac(std::move(m)) {}
  const std::string mac;  // lower case
  nlohmann::ordered_json fields;
};

// Any thread.
class FDB {
 public:
  // The writer pass period and the age after which an open exchange is written anyway.
  static constexpr common::Clock::duration kStateWriteTime = std::chrono::seconds(1);
  static constexpr common::Clock::duration kForceStateWriteTime = std::chrono::seconds(30);

  FDB(std::string controller_id, FdbStore& store, FdbFlags flags, common::Clock& clock);
  ~FDB();
  FDB(const FDB&) = delete;
  FDB& operator=(const FDB&) = delete;

  const FdbFlags& flags() const { return flags_; }

  // Nothing for a text that is not a MAC. The MAC later becomes part of a
  // document's field path, so only canonical MAC texts get an entry.
  std::shared_ptr<FdbEntry> create_entry(const std::string& mac);
  std::shared_ptr<FdbEntry> find_entry(const std::string& mac) const;
  void del_entry(const std::string& mac);
  size_t size() const;

  // Told the MAC of every entry removed by del_entry or a delete request,
  // after the removal, on the thread that removed it (the statistics drop
  // the CPE's counters then). Replacing or clearing it (nullptr) waits
  // until a running call has returned.
  using EntryDeletedHook = std::function<void(const std::string& mac)>;
  void set_entry_deleted_hook(EntryDeletedHook hook);

  void lock_and_update_fdb_field(FdbEntry& entry, const std::string& field, nlohmann::ordered_json value);
  void lock_and_update_fdb_fields(FdbEntry& entry, const nlohmann::ordered_json& fields);
  // A copy of the entry's fields taken under the lock.
  nlohmann::ordered_json fields(const FdbEntry& entry) const;

  // The common first steps of every relay on a PON-side frame of protocol p:
  // the entry of the CPE, its location and, when needed, its configuration.
  // Nothing when no ONU is known for the frame's channel (drop the frame);
  // a new entry is then removed again so unknown sources do not grow the table.
  std::shared_ptr<FdbEntry> update_from_pon_frame(FdbProtocol p, const std::string& olt_mac,
                                                  const std::string& cpe_mac, const Umt& umt);
  // True when the ONU of the channel on the entry's OLT was found.
  bool update_configuration(FdbEntry& entry, int channel_id, bool first_init, std::optional<FdbProtocol> p);

  std::optional<int64_t> delete_count(const std::string& onu_id) const;

  // The listener's FDB_ONU_CFG callback: a full ONU-CFG document. Applies it
  // to the ONU's entries, runs the resets it asks for and its delete request.
  void on_onu_cfg(const nlohmann::ordered_json& doc);
  // The listener's FDB_CNTL_CFG callback: a CNTL-CFG document; only the
  // controller's own is taken.
  void on_cntl_cfg(const nlohmann::ordered_json& doc);
  void set_auth_failure_cfg(const FdbAuthFailureCfg& c);
  // Marks DHCPv4 and DHCPv6 leases that ran out "EXPIRED" and asks for their
  // state writes. Run by FDBCleanup.
  void dhcp_mark_expired();
  FdbAuthFailureCfg auth_failure_cfg() const;

  // Write bookkeeping of the "FDB" thread.
  void mark_fdb_entry_mongo_write(const std::string& mac);
  void monitor_cpe_auth(const std::string& mac);
  void monitor_cpe_dhcpv4(const std::string& mac);
  void monitor_cpe_dhcpv6(const std::string& mac);
  void monitor_cpe_pppoe(const std::string& mac);

  // The two documents of the entry as it is now.
  nlohmann::ordered_json fdb_entry_to_cpe_state_doc(const FdbEntry& entry) const;
  nlohmann::ordered_json fdb_entry_to_onu_cpe_state_doc(const FdbEntry& entry) const;

  // Restores the entries and the delete counts from ONU-CPE-STATE documents;
  // a CPE listed under two ONUs comes from the document with the later "Time".
  void populate_fdb(const std::vector<nlohmann::ordered_json>& onu_cpe_states);
  // The same from the store; false when the documents cannot be read.
  bool populate_fdb();

  // One pass of the "FDB" thread: requested writes, forced writes, re-authentication.
  void write_pass();
  // Starts the "FDB" thread (one pass each kStateWriteTime); stop() or the
  // destructor stops and joins it.
  void start();
  void stop();
  // Passes finished by the thread; lets tests on the test clock wait for one.
  uint64_t passes() const { return passes_.load(); }
  // Runs on the "FDB" thread before each pass, outside the pass's own catch,
  // so what it throws escapes the thread. The program's test hook of a
  // thread fault; set before start().
  void set_pass_hook(std::function<void()> hook) { pass_hook_ = std::move(hook); }

  // Re-authentication starts this long after start(), then runs every pass.
  static constexpr common::Clock::duration kReAuthStartDelay = std::chrono::seconds(30);
  // The EAPOL relay's replay of a CPE's stored EAPOL-Start: true when it was
  // sent. Set by the relay; replacing or clearing it (nullptr) waits until a
  // running call has returned.
  using ReAuth = std::function<bool(FdbEntry&)>;
  void set_re_auth(ReAuth f);
  // The writer's step while Auth is on: from kReAuthStartDelay after start()
  // and while the re-authentication period is above 0, every "Success" CPE
  // whose last success lies that long back is re-authenticated.
  void re_auth_pass();
  // False without a relay to send it.
  bool re_auth(FdbEntry& entry);

 private:
  struct Docs {
    std::string onu_id;
    nlohmann::ordered_json onu_cpe_state;
    nlohmann::ordered_json cpe_state;
  };
  void monitor(FdbProtocol p, const std::string& mac, const char* what);
  bool needs_refresh(const nlohmann::ordered_json& f, FdbProtocol p) const;
  // Under mu_.
  void apply_onu_cfg_locked(FdbEntry& entry, const nlohmann::ordered_json& cfg, std::optional<FdbProtocol> p);
  nlohmann::ordered_json new_entry_fields() const;
  void reset_protocol(FdbEntry& entry, FdbProtocol p, const nlohmann::ordered_json& count);
  void delete_cpes(const std::string& onu_id, int64_t count, const nlohmann::ordered_json& macs);
  std::optional<Docs> build_docs(const FdbEntry& entry) const;
  bool write_entry(const FdbEntry& entry);
  void entry_deleted(const std::string& mac);

  const std::string controller_id_;
  FdbStore& store_;
  const FdbFlags flags_;
  common::Clock& clock_;

  mutable std::mutex mu_;  // table, entry fields, delete counts
  std::map<std::string, std::shared_ptr<FdbEntry>> entries_;
  std::map<std::string, int64_t> delete_counts_;
  FdbAuthFailureCfg auth_failure_;

  std::mutex hook_mu_;  // held while the hook runs, so clearing it waits for a call
  EntryDeletedHook deleted_hook_;

  mutable std::mutex write_mu_;  // requests and monitoring times
  std::map<std::string, uint64_t> write_requests_;
  std::array<std::map<std::string, common::Clock::wall_time>, 4> monitors_;

  std::mutex re_auth_mu_;  // held while the hook runs, so clearing it waits for a call
  ReAuth re_auth_;
  // Set by start() before the thread runs; read by the thread's passes.
  std::optional<common::Clock::time_point> started_at_;

  std::mutex thread_mu_;
  std::condition_variable thread_cv_;
  std::atomic<uint64_t> passes_{0};
  std::function<void()> pass_hook_;
  common::OwnedThread thread_;
};

}  // namespace zendrik
