#pragma once
// Inventory service client: a handle on a light event manager with five
// callbacks and a connect, data-group queries answered on that manager with
// the query's context, and the endpoint the transport talks to.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

struct InvEntry {
  std::string name;
  std::string product_id;
};

struct InvDataGroupResponse {
  int status = 1;  // 1: answered
  int message_id = 0;
  int type = 0;
  int subtype = 0;
  std::vector<InvEntry> entries;
};

struct InvEndpoint {
  int scope = 0;
  std::uint32_t address = 0;  // IPv4, host order
  std::uint16_t port = 0;
};

// An entity id in the service's own encoding.
struct InvTeslEid {
  std::vector<unsigned char> encoded;
};

struct InvDataGroupQuery {
  InvTeslEid eid;
  int type = 0;
  int subtype = 0;
  std::uint32_t field_value = 0;
  std::uint32_t flags = 0;
};

struct InvCallbacks {
  std::function<void()> connected;
  std::function<void()> disconnected;
  std::function<void()> error;
  // An answer with the query context its query was sent with.
  std::function<void(const InvDataGroupResponse&, void* query_context)> data_group_response;
  std::function<void(const std::vector<InvEndpoint>&)> endpoint_filter;
};

// Owner thread of its light manager.
class InvHandle {
 public:
  virtual ~InvHandle() = default;
  virtual void set_callbacks(InvCallbacks cbs) = 0;
  virtual Status connect() = 0;
  // inv_retrieve_inv_data_group: one data_group_response follows, carrying
  // query_context.
  virtual Status retrieve_inv_data_group(const InvDataGroupQuery& query, void* query_context) = 0;
  // The transport's remote endpoint and state.
  virtual InvEndpoint current_endpoint() = 0;
  virtual bool connected_or_connecting() = 0;
  virtual Status ipcc_disconnect() = 0;
  virtual Status connect_with_endpoint(const InvEndpoint& ep) = 0;
};

class Inventory {
 public:
  virtual ~Inventory() = default;
  // inv_handle_create on the light manager.
  virtual Made<InvHandle> inv_handle_create(EventManager& levm) = 0;
  // inv_util_convert_eid_to_tesl_eid; the result is freed with its owner.
  virtual Status convert_eid_to_tesl_eid(const std::vector<unsigned char>& eid, InvTeslEid& out) = 0;
};

}  // namespace dravel::platform
