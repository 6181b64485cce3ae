#pragma once
// Test helper: the controller's collections on an in-process test server,
// reached through the real driver, with the init document and connection
// options the controller tests share. Owner thread only.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/schema_validation.h"

namespace veltrin::testing {

struct TestCollections {
  // "Local Copy" of each state collection.
  bool cntl_copy = false;
  bool olt_copy = false;
  bool onu_copy = false;
  std::string version = "R5.0.0";
  JsonSchemaValidator* validator = nullptr;
  // Long enough for a loaded machine: a first connect that fails would wait
  // for its retry on the test clock. 0: the driver's own.
  int32_t server_selection_timeout_ms = 2000;
  int32_t heartbeat_frequency_ms = 500;
};

inline nlohmann::ordered_json test_collections_init(const std::string& uri, const TestCollections& t = {}) {
  return {{"databaseType", "mongodb"},
          {"MongoDB", {{"db_uri", uri}, {"name", "halvo"}}},
          {"JSON", {{"databaseDir", "database/"}}},
          {"Local Copy", {{"CNTL-STATE", t.cntl_copy}, {"OLT-STATE", t.olt_copy}, {"ONU-STATE", t.onu_copy}}}};
}

// Collections with the options of `t`, not started yet.
inline std::unique_ptr<Collections> make_test_collections(common::Clock& clock, const TestCollections& t = {}) {
  common::mongo::DbMongoOptions o;
  o.clock = &clock;
  o.server_selection_timeout_ms = t.server_selection_timeout_ms;
  o.heartbeat_frequency_ms = t.heartbeat_frequency_ms;
  return std::make_unique<Collections>(o);
}

// Started collections on the server at `uri`, their local copies under
// `dir`; null when the start failed.
inline std::unique_ptr<Collections> start_test_collections(const std::string& uri, common::Clock& clock,
                                                           const std::string& dir, const TestCollections& t = {}) {
  auto db = make_test_collections(clock, t);
  if (!db->db_start(dir, test_collections_init(uri, t), t.version, t.validator)) return nullptr;
  return db;
}

}  // namespace veltrin::testing
