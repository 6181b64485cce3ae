#pragma once
// The "Client" entries of the start and shutdown tables: the client session
// manager with its EAPOL interface on the application's client interface.
// They need the RADIUS side's proxy source, so the tables take them only
// once that side is there to hand them over.

#include <functional>

#include "kesta/authenticator.h"
#include "kesta/client/client_session_manager.h"

namespace kesta {

// What the entries take from the subsystems started before "Client".
// Pointers not owned; each outlives the application's shutdown.
struct ClientSubsystemSeams {
  RadiusProxySource* radius = nullptr;           // the RADIUS server session manager
  PacketStatsMonitor* statistics = nullptr;      // null: packets are not counted
  std::function<RetransmitSettings()> retransmit;  // null: the defaults
  // Without `radius`: the proxy source the "RADIUS" start left on the
  // application, looked up when "Client" starts.
  std::function<RadiusProxySource*(const Authenticator&)> radius_of;
  // Without `retransmit`: the values read from the application per session.
  std::function<RetransmitSettings(const Authenticator&)> retransmit_of;
};

// Sets the "Client" start and shutdown functions. The start makes the
// manager (app.client_manager), whose interface shuts the application down
// when the EAPOL end is not up or goes down; the shutdown closes the
// interface and releases every session. Owner thread, before the
// application is built.
void set_client_subsystem(SubsystemTables& tables, ClientSubsystemSeams seams);

// The manager the start made; null before it.
std::shared_ptr<ClientSessionManager> client_manager_of(const Authenticator& app);

}  // namespace kesta
