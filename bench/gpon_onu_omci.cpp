// The GPON ONU's OMCI component against the emulated ONU over a veth pair:
// the MIB upload of a 500-record MIB bare (the engine's upload alone) and with
// the component's post-processing (GAL probe, VLAN filter re-reads, table
// rows, the supported-ME dictionary), in records per second; and
// updateConfig of 40 MEs (20 Creates, 20 Sets), in OMCI round trips and
// milliseconds per update. Needs root.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>

#include "bench/bench_wire.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_messages.h"
#include "wuro/lib/sockets.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_omci_image.h"

namespace emu = testkit::emu;
namespace om = wuro::omci;
using nlohmann::ordered_json;

namespace {

// Drives three benchmarks through one rig that lives as long as the process. The rig fills an
// emulated ONU by hand, lists the records its MIB upload is to give, starts the emulator and then
// stacks transport, engine and image component on the library's end of the pair. The upload
// benchmarks call the engine directly or through the component, and the update benchmark sends a
// prepared configuration through the component. Because ONU and engine are shared, request
// statistics are cleared before each measured call that reports round trips, and the update
// benchmark puts back the state it needs before each round.
constexpr const char* kOlt = "02:00:00:00:0d:01";
constexpr int kRecords = 500;
constexpr int kTconts = 440, kFilters = 40, kExtVlans = 20;  // 500 records, one each
constexpr int kCreates = 20, kSets = 20;

// One emulated OLT and ONU, the transport, the engine and the component,
// built on first use and kept for the process.
struct Rig {
  benchwire::Net net;
  emu::Emulator e{emu::Options{net.emu_ns, net.veth.b, 0}};
  std::unique_ptr<emu::OmciOlt> relay;
  emu::OmciOnu* onu = nullptr;
  std::unique_ptr<om::Wuro_Omci_Messages> transport;
  std::unique_ptr<om::OmciCommon_1904_2> engine;
  // Declared after engine, so it is destroyed first: its callback holds only a raw pointer to the
  // engine. The engine stands in the same relation to transport.
  std::shared_ptr<wuro::GponOmciImage> image;

  Rig() {
    wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
    relay = std::make_unique<emu::OmciOlt>(e.add_device(kOlt),
                                           emu::OmciOltOptions{emu::parse_mac(net.mgmt->getMacAddress())});
    emu::OmciOnuProfile p;
    p.populate = false;
    p.keep_requests = 0;
    onu = &relay->add_onu("ABCD", 0x1a2b, p);
    onu->add("OnuG", 0);
    onu->add("Omci", 0);
    std::vector<emu::MibRecord> mib{{"OnuG", 0, {"vendor_id", "version"}}};
    // One Tcont fewer than kTconts, because the OnuG record above takes that place: 1 + 439 + 40 +
    // 20 = 500. The sum has to stay equal to kRecords, by which the upload benchmarks compute
    // their rate.
    for (int i = 0; i < kTconts - 1; ++i) {
      const auto inst = static_cast<uint16_t>(0x8000 + i);
      onu->set_uint("Tcont", inst, "alloc_id", static_cast<uint64_t>(0x400 + i));
      mib.push_back({"Tcont", inst, {"alloc_id", "mode_indicator", "policy"}});
    }
    for (int i = 0; i < kFilters; ++i) {
      const auto inst = static_cast<uint16_t>(0x2000 + i);
      // Each filter holds one entry of its own, 00 01 for i = 0 up to 00 28 for i = 39. The list
      // is set on the ONU but not named in the record below, so the listed upload record does not
      // include it.
      onu->set_bytes("VlanTaggingFilterData", inst, "vlan_filter_list", {0x00, static_cast<uint8_t>(i + 1)});
      onu->set_uint("VlanTaggingFilterData", inst, "number_of_entries", 1);
      mib.push_back({"VlanTaggingFilterData", inst, {"forward_operation", "number_of_entries"}});
    }
    for (int i = 0; i < kExtVlans; ++i) {
      const auto inst = static_cast<uint16_t>(0x0204 + i);
      emu::Bytes rules;
      // Two rows of 16 bytes that differ only in the fourth, r, which gives 32 bytes per instance.
      // As with the filters, the record names other attributes and leaves the table out.
      for (uint8_t r = 0; r < 2; ++r)
        for (uint8_t b : {uint8_t{0xF8}, uint8_t{0}, uint8_t{0}, r, uint8_t{0xF8}, uint8_t{0}, uint8_t{0}, uint8_t{0},
                          uint8_t{0x40}, uint8_t{0x0F}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0x0F}, uint8_t{0},
                          uint8_t{0}})
          rules.push_back(b);
      onu->set_uint("ExtendedVlanTaggingOperationConfigurationData", inst, "association_type", 2);
      onu->set_table("ExtendedVlanTaggingOperationConfigurationData", inst,
                     "received_frame_vlan_tagging_operation_table", rules);
      mib.push_back({"ExtendedVlanTaggingOperationConfigurationData", inst, {"association_type", "input_tpid"}});
    }
    onu->set_mib_records(mib);
    onu->add_me_types({45, 262});
    e.start();
    om::Wuro_Omci_Messages::Params tp;
    tp.mgmt = net.mgmt;
    tp.olt_mac = kOlt;
    tp.socket = std::make_shared<wuro::TransmitSocket>(net.veth.a);
    transport = std::make_unique<om::Wuro_Omci_Messages>(std::move(tp));
    // The serial half must name the ONU added above: 0x1a2b there, "1a2b" here, and padded to
    // eight digits in "ABCD00001a2b" below.
    engine = std::make_unique<om::OmciCommon_1904_2>(transport.get(), "ABCD", "1a2b",
                                                     om::OmciCommon_1904_2::TxIdCallback{}, 0, kOlt);
    om::OmciCommon_1904_2* eng = engine.get();
    image = std::make_shared<wuro::GponOmciImage>([eng] { return eng; },
                                                  wuro::GponOmciImage::Facts{"ABCD", "ABCD00001a2b", "ONU bench "});
  }
};

Rig* rig(benchmark::State& state) {
  // Checked ahead of the static, so that without root the rig is never built. The static also
  // matters because the library may call a benchmark function several times with different
  // iteration counts, and all those calls share one rig.
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return nullptr;
  }
  static Rig r;
  return &r;
}

// Counts from the last clear_omci_msg_stats(), so a caller clears just before the measured call
// and reads just after it.
int64_t requests(const om::OmciCommon_1904_2& e) { return e.get_omci_msg_stats()["OMCI/OAM Requests"].get<int64_t>(); }

void BM_MibUploadBare(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  size_t got = 0;
  for (auto _ : state) {
    om::MibImage img = r->engine->mibUpload();
    got = 0;
    for (const auto& [c, inst] : img) got += inst.size();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  // Instances seen in the last upload, summed over the classes. The item rate assumes kRecords
  // whatever arrived, so this counter is the one that shows a short upload.
  state.counters["instances"] = static_cast<double>(got);
}

void BM_MibUploadPostProcessed(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  int64_t trips = 0;
  size_t classes = 0;
  for (auto _ : state) {
    r->engine->clear_omci_msg_stats();
    ordered_json img = r->image->sendMibUpload(true);
    trips = requests(*r->engine);
    classes = img.size();
    if (img.empty()) state.SkipWithError("empty image");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["round_trips"] = static_cast<double>(trips);
  state.counters["classes"] = static_cast<double>(classes);
}

void BM_UpdateConfig40(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  // Read afresh on each call of the benchmark, since an earlier call leaves changed alloc ids on
  // the shared ONU.
  ordered_json base = r->image->sendMibUpload();
  ordered_json config = ordered_json::array();
  int64_t trips = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Takes instances 513 to 532 off the ONU, so that the bridge profiles are Creates again in
    // every round. In the very first round there are none to remove.
    for (int i = 0; i < kCreates; ++i) r->onu->remove("MacBridgeServiceProfile", static_cast<uint16_t>(513 + i));
    ++round;
    config = ordered_json::array();
    for (int i = 0; i < kCreates; ++i) {
      ordered_json e;
      e["MacBridgeServiceProfile"][std::to_string(513 + i)] = {{"learning_ind", 1}, {"priority", 32768},
                                                               {"max_age", 5120}, {"hello_time", 512}};
      config.push_back(std::move(e));
    }
    for (int i = 0; i < kSets; ++i) {
      ordered_json e;
      // Within one run, round 1 writes 0x600 + i, round 2 writes 0x500 + i, and so on, so a round
      // never repeats the values of the one before it and the Sets have something to change.
      e["Tcont"][std::to_string(0x8000 + i)] = {{"alloc_id", 0x500 + static_cast<int>(round % 2) * 0x100 + i}};
      config.push_back(std::move(e));
    }
    ordered_json current = base;
    r->engine->clear_omci_msg_stats();
    state.ResumeTiming();
    // A true result means failure here. The call also works on current in place, which is why a
    // copy of base is passed.
    if (r->image->updateConfig(&current, config, false, wuro::UpdatePolicy::Disallow))
      state.SkipWithError("update failed");
    state.PauseTiming();
    trips = requests(*r->engine);
    // Only the Tconts are carried over, to match what the ONU now holds. Copying the bridge
    // profiles too would make base list instances that the next round removes from the ONU.
    base["Tcont"] = current["Tcont"];
    state.ResumeTiming();
  }
  state.counters["round_trips"] = static_cast<double>(trips);
  state.counters["MEs"] = kCreates + kSets;
}

}  // namespace

BENCHMARK(BM_MibUploadBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MibUploadPostProcessed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateConfig40)->Unit(benchmark::kMillisecond)->UseRealTime();
