#pragma once
// The layer-2 switching domains of an emulated OLT on top of its PAXU
// personality: the Inlet Table kept by the Add and Remove Inlet actions, the
// Default Outlet, the Switching Mode that changes only while a domain is
// empty, the learnt (seeded by tests) and static MAC tables, the Learning
// Limit and the Name. The Device "L2 Switching Domain Table" is the
// personality's own instance table; the Control Frame Redirect "Filter" of a
// domain is checked by the object model.
// The tables live in the personality's RAM store, so a reset drops them
// with the domains made over the wire. Leaf numbers and value forms are
// written by hand from the attribute table, never taken from the library.
//
// OltL2Model: any thread. Its hooks run on the emulator's receive thread
// under the personality's lock; the methods below take that lock (through
// the personality) and the model's own, never the other way round.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace l2_leaf {
inline constexpr uint8_t kBranchL2 = 0x5D;
inline constexpr uint16_t kInletTable = 0x0002, kDefaultOutlet = 0x0003, kLearningLimit = 0x0005;
inline constexpr uint16_t kLearningMacTable = 0x0006, kStaticMacTable = 0x0007, kSwitchingMode = 0x000A;
inline constexpr uint16_t kAddInlet = 0x7001, kRemoveInlet = 0x7002, kClearLearned = 0x7003;
inline constexpr uint16_t kAddStatic = 0x7004, kRemoveStatic = 0x7005, kClearStatic = 0x7006;
}  // namespace l2_leaf

// A PAXU tag as a record carries it: {Tpid, Vid}, either may be empty.
struct L2Tag {
  std::optional<uint64_t> tpid{};
  std::optional<uint64_t> vid{};
  bool operator==(const L2Tag&) const = default;
};

// One Inlet Table entry. `record` is the entry's ECs as the Add carried them
// (and as the table answers them, wrapped in a sequence).
struct L2Inlet {
  std::pair<uint16_t, uint32_t> source{};  // (object type, instance)
  std::vector<L2Tag> match{};
  uint64_t pop = 0;
  std::vector<L2Tag> set{};
  std::vector<L2Tag> push{};
  Bytes record{};
};

struct L2MacEntry {
  uint32_t link = 0;  // PON link instance
  Mac mac{};
  bool operator==(const L2MacEntry&) const = default;
};

class OltL2Model {
 public:
  // Installs the hooks; the personality must outlive the model, the
  // destructor removes them.
  explicit OltL2Model(PaxuPersonality& p);
  ~OltL2Model();
  OltL2Model(const OltL2Model&) = delete;
  OltL2Model& operator=(const OltL2Model&) = delete;

  // The domains that exist, ascending.
  std::vector<uint32_t> domains() const;
  // A domain's Inlet Table in order; empty for a missing domain.
  std::vector<L2Inlet> inlets(uint32_t domain) const;
  // (type, instance) of the Default Outlet; nullopt: none (or no domain).
  std::optional<std::pair<uint16_t, uint32_t>> default_outlet(uint32_t domain) const;
  std::optional<uint64_t> switching_mode(uint32_t domain) const;
  std::optional<uint64_t> learning_limit(uint32_t domain) const;
  std::optional<std::string> name(uint32_t domain) const;
  std::vector<L2MacEntry> static_macs(uint32_t domain) const;
  // The domain's Learning MAC Table as the OLT would have learnt it.
  void seed_learned_macs(uint32_t domain, const std::vector<L2MacEntry>& entries);
  // A domain made as Action Create makes one, with an Inlet Table entry
  // given as its record (the Add's value); the id it got.
  uint32_t add_domain(const std::vector<Bytes>& inlet_records = {}, std::optional<uint32_t> outlet_link = std::nullopt);

  // The next `times` Inlet adds are carried out and still answered
  // bad_state (0xA6), as a busy OLT may do.
  void answer_bad_state_after_add(int times = 1);

  // What the hooks did, in order: "add inlet D T:I", "remove inlet D T:I",
  // "outlet D T:I" / "outlet D none", "add static D L mac", "remove static
  // D L mac", "clear static D", "delete domain D" (numbers in hexadecimal).
  std::vector<std::string> log() const;
  void clear_log();

 private:
  uint8_t domain_create(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t domain_delete(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t inlet_action(PaxuHookStores& st, PaxuSetCall& c, bool add);
  uint8_t outlet_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t mode_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t limit_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t name_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t static_action(PaxuHookStores& st, PaxuSetCall& c, int what);
  uint8_t clear_learned(PaxuHookStores& st, PaxuSetCall& c);
  void init_domain(PaxuHookStores& st, uint32_t id);
  void note(std::string line);
  void install();
  void uninstall();

  PaxuPersonality& p_;
  struct Shared {
    std::mutex m;  // guards the fields below
    int bad_state_adds = 0;
    std::vector<std::string> log;
  };
  std::shared_ptr<Shared> shared_;
};

// Hand-built ECs of the inlet records, for tests and seeds: a tag list
// ("-{-{Tpid,Vid}+}") and a whole Add value.
Bytes l2_tag_list(const std::vector<L2Tag>& tags);
Bytes l2_inlet_record(uint16_t source_type, uint32_t source, const std::vector<L2Tag>& match, uint64_t pop = 0,
                      const std::vector<L2Tag>& set = {}, const std::vector<L2Tag>& push = {});

}  // namespace testkit::emu
