#pragma once
// Inventory service client: a handle on a light event manager with five
// callbacks and a connect. Data-group queries come with port admission.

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
};

class Inventory {
 public:
  virtual ~Inventory() = default;
  // inv_handle_create on the light manager.
  virtual Made<InvHandle> inv_handle_create(EventManager& levm) = 0;
};

}  // namespace dravel::platform
