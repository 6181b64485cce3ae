#pragma once
// Operational data: dravel binds its item, registers list, data-list and get
// functions and its records. Record encoding comes with the get handler.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

// A record's value for rec_encode: its fields in the order of the record's
// format string. A nested record or an array is a list of values.
struct RecValue {
  enum class Kind { number32, number64, text, record, array };
  Kind kind = Kind::number32;
  std::uint64_t number = 0;
  std::string text;
  std::vector<RecValue> items;

  static RecValue d(std::uint32_t v) { return {Kind::number32, v, {}, {}}; }
  static RecValue h(std::uint64_t v) { return {Kind::number64, v, {}, {}}; }
  static RecValue s(std::string v) { return {Kind::text, 0, std::move(v), {}}; }
  static RecValue rec(std::vector<RecValue> fields) { return {Kind::record, 0, {}, std::move(fields)}; }
  static RecValue arr(std::vector<RecValue> entries) { return {Kind::array, 0, {}, std::move(entries)}; }
};

struct OpdataGetRequest {
  std::string item_name;
  long datatype = 0;
  // Filled by the handler: the encoded record and its data type.
  std::vector<unsigned char> buffer;
  long out_datatype = 0;
};

struct OpdataFunctions {
  // The entries below one path element.
  std::function<Status(const std::string& element, std::vector<std::string>& out)> list;
  std::function<Status(const std::string& element, std::vector<std::string>& out)> data_list;
  std::function<Status(OpdataGetRequest& request)> get;
};

class OpdataConn {
 public:
  virtual ~OpdataConn() = default;  // unbinds
  // cfgdb_conn_to_coid.
  virtual Status coid(int& out) = 0;
};

class OpdataFns {
 public:
  virtual ~OpdataFns() = default;
};

// Owner thread of the manager the functions are registered on.
class Opdata {
 public:
  virtual ~Opdata() = default;
  virtual Made<OpdataConn> bind(const std::string& path) = 0;  // "/oper/dravel/gl/"
  // cfgdb_edm_fns_init for the path elements ("detail", "info").
  virtual Made<OpdataFns> edm_fns_init(const std::vector<std::string>& elements, OpdataFunctions fns) = 0;
  // cfgdb_register_edm2: the functions run on `evm`.
  virtual Status register_edm2(OpdataConn& conn, OpdataFns& fns, EventManager& evm) = 0;
  // Bag registration of a record: its name, field format and show-descriptor library.
  virtual Status record_register(const std::string& name, const std::string& format,
                                 const std::string& show_library) = 0;
  // rec_encode: `value` encoded as the registered record `name`; the
  // encoding is the platform's.
  virtual Status rec_encode(const std::string& name, const RecValue& value, std::vector<unsigned char>& out) = 0;
};

}  // namespace dravel::platform
