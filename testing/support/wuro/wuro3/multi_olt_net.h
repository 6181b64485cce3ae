#pragma once
// Several emulated OLTs (EPON and GPON) on one emulator, all adopted by one
// API on its production parts and threads, each with its PON port model,
// object model, link model and emulated PON; and the library's DPoE ONUs
// with their links, built as the DPoE ONU tests build them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"

namespace wuro::olt_testing {

// One emulated OLT and what the library made of it.
struct EmulatedOlt {
  std::string mac;
  emu::PonMode mode = emu::PonMode::Epon;
  emu::PaxuPersonality* p = nullptr;
  std::unique_ptr<emu::OltPonPortModel> model;
  std::unique_ptr<emu::OltObjectModel> objects;
  std::unique_ptr<emu::OltLinkModel> links;
  std::unique_ptr<emu::EmulatedPon> pon;
  std::shared_ptr<Olt> olt;
};

// A DPoE ONU of the library on an EPON OLT: its base link first.
struct LibraryOnu {
  std::shared_ptr<DpoeOnu> onu;
  std::vector<std::shared_ptr<DpoeLink>> links;
};

template <class Base = ::testing::Test>
class MultiOltNet : public net_testing::EmulatorNetTest<Base> {
 protected:
  using Net = net_testing::EmulatorNetTest<Base>;

  // Adds an OLT to the emulator; call before adopt().
  EmulatedOlt& add_olt(const std::string& mac, emu::PonMode mode, const std::string& pon_mac) {
    auto o = std::make_unique<EmulatedOlt>();
    o->mac = mac;
    o->mode = mode;
    o->p = &emu::PaxuPersonality::attach(this->emu_->add_device(mac));
    preload_inventory(*o->p);
    o->p->set_reset_quiet(std::chrono::milliseconds(0));
    o->p->set(dev(kPonMode), ec::ui(mode == emu::PonMode::Epon ? 1 : 2));
    emu::PonPortOptions po;
    po.mode = mode;
    po.mac = emu::parse_mac(pon_mac);
    o->model = std::make_unique<emu::OltPonPortModel>(*o->p, po);
    o->objects = std::make_unique<emu::OltObjectModel>(*o->p);
    olts_.push_back(std::move(o));
    return *olts_.back();
  }

  // Starts the emulator, makes the API (its services as given, the
  // discovery that finds every OLT at once) and adopts the OLTs in the
  // order added; each gets its link model and PON once it answered.
  void adopt(OrvikApiServices s = {}, bool verbose = false) {
    this->start_emulator();
    auto o = std::make_shared<Options>();
    o->interface = this->veth_.a;
    o->interfaceNamespace = this->lib_ns_;
    o->discoverOnus = false;
    o->verbose = verbose;
    s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
    s.olt_services.discovery = std::make_shared<FoundDiscovery>();
    api_ = std::make_unique<OrvikApi>(o, std::move(s));
    const emu::Mac host = emu::parse_mac(api_->getInterfaceAddress());
    for (auto& e : olts_) {
      e->p->set_host(host);
      e->olt = api_->Olt(e->mac, nullptr, std::vector<unsigned>{1, 1, 0}, true);
      ASSERT_NE(e->olt, nullptr) << e->mac;
      e->links = std::make_unique<emu::OltLinkModel>(*e->p, *e->objects);
      e->pon = std::make_unique<emu::EmulatedPon>(*e->p->device(), *e->p, *e->objects, *e->model, *e->links);
      e->pon->set_host(host);
    }
  }

  // A registered D-ONU with `links` links on an EPON OLT's PON, and the
  // library's DpoeOnu with a DpoeLink per link (Both, then Data) on the ONU
  // and the OLT.
  LibraryOnu add_onu(EmulatedOlt& e, const std::string& onu_mac, int links) {
    emu::EponOnuOptions eo;
    eo.links = links;
    const auto infos = e.pon->add_epon_onu(emu::parse_mac(onu_mac), eo);
    LibraryOnu out;
    EXPECT_EQ(infos.size(), static_cast<std::size_t>(links));
    if (infos.empty()) return out;
    // One LLID per link, so that the D-ONU answers for each link index.
    if (auto* d = e.pon->dpoe_onu(emu::parse_mac(onu_mac)))
      d->set_queues(std::vector<std::vector<std::uint8_t>>(static_cast<std::size_t>(links), {80}), {{80}});
    out.onu = DpoeOnu::create(onu_mac, e.olt->getOptions(), e.olt, 0x22, {}, nullptr);
    for (const auto& info : infos) {
      auto l = std::make_shared<DpoeLink>(info.link, e.olt, out.onu, nullptr, emu::mac_text(info.mac), info.llid,
                                          info.base ? link_type::Both : link_type::Data);
      EXPECT_TRUE(out.onu->addLink(l));
      EXPECT_TRUE(e.olt->addLink(l));
      out.links.push_back(std::move(l));
    }
    onus_.push_back(out.onu);
    return out;
  }

  void TearDown() override {
    for (auto& u : onus_) u->cleanup();
    onus_.clear();
    for (auto& e : olts_) e->olt.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (this->emu_) this->emu_->stop();
    for (auto& e : olts_) {
      e->pon.reset();
      e->links.reset();
      e->objects.reset();
      e->model.reset();
    }
    Net::TearDown();
  }

  std::vector<std::unique_ptr<EmulatedOlt>> olts_;
  std::vector<std::shared_ptr<DpoeOnu>> onus_;
  std::unique_ptr<OrvikApi> api_;
};

}  // namespace wuro::olt_testing
