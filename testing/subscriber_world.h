#pragma once
// The documents the authenticator and the relay read, which the controller's
// ONU pass would write: the controller's configuration and state, the OLT and
// ONU states with each service's unicast id (the UMT channel), and the ONUs'
// subscriber-side service settings. Tests describe a small world and write
// it into the test database through the real C driver.
// The builders are stateless (any thread); write_world: owner thread only.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkit::world {

// Per-protocol redirect of a service ("UMT", "pass" or "drop"), as the OLT's
// upstream protocol filter has it.
struct WorldFilter {
  std::string dhcpv4 = "UMT";
  std::string dhcpv6 = "UMT";
  std::string eapol = "UMT";
  std::string pppoe = "UMT";
};

struct WorldService {
  int index = 0;               // "OLT-Service <index>"
  int64_t unicast_id = 1025;   // the channel id of its tunnelled frames
  std::vector<std::string> pon_network{"s0.c100.c0"};
  std::vector<std::string> nni_network{"s0.c300.c0"};
  std::string us_cos_treatment = "copy";
  int64_t us_cos_value = 0;
  WorldFilter filter;
  // "DHCP" section.
  std::string dhcp_remote_id = "remote-1";
  std::string dhcp_circuit_id = "circuit-1";
  int64_t dhcp_enterprise_number = 0;
  // "PPPoE" section.
  std::string pppoe_remote_id = "remote-1";
  std::string pppoe_circuit_id = "circuit-1";
  // "RADIUS" section.
  std::string user_name_override;
  std::string nas_identifier = "olt-test";
  bool default_nas_identifier = true;
  std::string nas_port_id;
};

// "CPEs".<mac> of ONU-CFG: the reset counts that make the relay reset a CPE.
struct WorldCpeResets {
  int64_t auth = 0;
  int64_t dhcp = 0;
  int64_t pppoe = 0;
};

struct WorldOnu {
  std::string id = "ALPHe0000001";
  bool disabled = false;        // the OLT-STATE entry's "Disable"
  std::string state = "Registered";  // its "System Status" text
  std::vector<WorldService> services{WorldService{}};
  std::map<std::string, WorldCpeResets> cpes;  // lower-case MAC text
  int64_t cpe_delete_count = 0;                // "CPE"."Delete Count"
  std::vector<std::string> cpe_delete_macs;    // "CPE"."Delete Mac Addresses"
};

struct WorldOlt {
  std::string mac = "aa:bb:cc:00:00:01";
  std::string state = "Primary";  // its "System Status" "OLT State"
  std::vector<WorldOnu> onus{WorldOnu{}};
};

struct WorldRadiusServer {
  std::string ip = "127.0.0.1";
  int64_t port = 1812;
  int64_t priority = 1;
  std::string netns;  // "Namespace"; left out when empty
};

// Handler name ("Console", "File", "Syslog", "MongoDB") -> level name or "DISABLE".
using WorldLogLevels = std::map<std::string, std::string>;

struct WorldSpec {
  std::string controller_id = "02:00:00:c0:00:01";
  int64_t max_services = 8;  // "CNTL-STATE" "CNTL"."Max Services"
  std::vector<WorldOlt> olts{WorldOlt{}};
  // "CNTL-CFG" "RADIUS"; the secret stays out of every log line.
  std::string radius_secret = "t3st-rad-secret";
  std::vector<WorldRadiusServer> radius_servers{WorldRadiusServer{}};
  bool user_access_monitoring = false;
  int64_t check_interval = 60;
  // "CNTL-CFG" "Zendrik".
  int64_t max_cpes_allowed = 0;
  int64_t max_cpe_time = 0;
  // "CNTL-CFG" "Logging" entries by program ("Auth", "Zendrik").
  std::map<std::string, WorldLogLevels> logging{
      {"Auth", {{"Console", "INFO"}, {"File", "DISABLE"}, {"Syslog", "DISABLE"}}},
      {"Zendrik", {{"Console", "INFO"}, {"File", "DISABLE"}, {"Syslog", "DISABLE"}, {"MongoDB", "DISABLE"}}}};
  // "CNTL-ENGINE-STATE" "Zendrik"."Interface" / "UMT Interface".
  std::string engine_interface = "host";
  std::string engine_umt_interface = "orvikvirtumt";
};

// The documents, each with "_id":
nlohmann::ordered_json cntl_cfg(const WorldSpec& w);    // compiled-in defaults + "RADIUS", "Zendrik", "Logging"
nlohmann::ordered_json cntl_state(const WorldSpec& w);  // "CNTL"."Max Services", "System Status"
nlohmann::ordered_json olt_state(const WorldSpec& w, const WorldOlt& olt);
nlohmann::ordered_json onu_state(const WorldSpec& w, const WorldOlt& olt, const WorldOnu& onu);
nlohmann::ordered_json onu_cfg(const WorldSpec& w, const WorldOlt& olt, const WorldOnu& onu);
// As the relay writes it at its start; for tests of the authenticator alone.
nlohmann::ordered_json cntl_engine_state(const WorldSpec& w);

// Replaces (upserts) every document of the world but "CNTL-ENGINE-STATE" in
// the database at uri (credentials included). Throws std::runtime_error with
// the driver's message.
void write_world(const std::string& uri, const std::string& db, const WorldSpec& w);
// Replaces one document by its "_id".
void write_document(const std::string& uri, const std::string& db, const std::string& collection,
                    const nlohmann::ordered_json& doc);
// The stored document, an empty object when there is none. Throws std::runtime_error.
nlohmann::ordered_json read_document(const std::string& uri, const std::string& db, const std::string& collection,
                                     const std::string& id);

}  // namespace testkit::world
