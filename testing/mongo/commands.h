#pragma once
// Command handlers of the test server and the table that registers them.
// Handlers run on the connection's thread; those that touch data take
// Store::mu for their whole run. They throw CmdError for a refusal.

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "testing/mongo/server_core.h"

namespace testkit::mongo {

// What a handler sees of one command. Owner thread only (the connection's).
struct CommandContext {
  ServerCore& core;
  Session& session;
  const std::string& db;
  const Document& cmd;
  const std::string& name;  // as sent, e.g. "isMaster" or "ismaster"
  bool secondary_ok;        // the client lets a secondary answer
};

enum class Access {
  Open,           // no authentication needed (handshake, ping, sasl)
  Authenticated,  // any authenticated user
  Read,           // read on the command's database
  Write,          // write on the command's database
};

enum class OnSecondary {
  Always,  // a secondary answers
  OptIn,   // only when the client's read preference allows a secondary
  Never,   // writes: refused with NotWritablePrimary
};

// One row of the command table. Immutable.
struct CommandSpec {
  std::string_view name;
  Access access;
  OnSecondary secondary;
  Reply (*fn)(CommandContext&);
};

const CommandSpec* find_command(std::string_view name);
// True for MongoDB commands this server does not implement.
bool known_unimplemented(std::string_view name);

// Handlers, defined in commands_admin.cpp and commands_crud.cpp.
Reply cmd_hello(CommandContext& c);
Reply cmd_ping(CommandContext& c);
Reply cmd_build_info(CommandContext& c);
Reply cmd_end_sessions(CommandContext& c);
Reply cmd_sasl_start(CommandContext& c);
Reply cmd_sasl_continue(CommandContext& c);
Reply cmd_list_databases(CommandContext& c);
Reply cmd_list_collections(CommandContext& c);
Reply cmd_create(CommandContext& c);
Reply cmd_drop(CommandContext& c);
Reply cmd_drop_database(CommandContext& c);
Reply cmd_rename_collection(CommandContext& c);
Reply cmd_create_indexes(CommandContext& c);
Reply cmd_list_indexes(CommandContext& c);
Reply cmd_drop_indexes(CommandContext& c);
Reply cmd_coll_stats(CommandContext& c);
Reply cmd_insert(CommandContext& c);
Reply cmd_update(CommandContext& c);
Reply cmd_delete(CommandContext& c);
Reply cmd_find_and_modify(CommandContext& c);
Reply cmd_find(CommandContext& c);
Reply cmd_get_more(CommandContext& c);
Reply cmd_kill_cursors(CommandContext& c);
Reply cmd_count(CommandContext& c);
Reply cmd_distinct(CommandContext& c);
Reply cmd_aggregate(CommandContext& c);
// A getMore on a change stream cursor: waits on Store::changed (lk holds
// Store::mu) until an event passes or maxTimeMS runs out on the core's clock.
Reply change_stream_get_more(CommandContext& c, std::unique_lock<std::mutex>& lk, int64_t id, int64_t batch);

// Helpers shared by the handlers.

// Refuses fields a command does not know (40415) or that name a feature this
// server lacks (238). Fields every command may carry are always accepted.
void check_fields(const CommandContext& c, std::initializer_list<std::string_view> allowed,
                  std::initializer_list<std::string_view> unsupported = {});
// The collection named by the command's first field.
std::string collection_arg(const CommandContext& c);
bool bool_arg(const CommandContext& c, std::string_view field, bool def);
// An integral number; `min` bounds it (51024 below it).
int64_t int_arg(const CommandContext& c, std::string_view field, int64_t def, int64_t min);
// A document field; nullptr when absent. TypeMismatch for another type.
const Document* doc_arg(const CommandContext& c, std::string_view field);
const Document* doc_of(const Document& d, std::string_view field, std::string_view what);
// int32 when it fits, as a real server writes counts.
Value number_value(int64_t n);
// A cursor reply from encoded documents; the rest stays in a new cursor
// unless single_batch. batch_size -1: no count bound. Store::mu must be held.
Reply cursor_reply(Store& store, const std::string& ns, std::deque<Bytes> docs, int64_t batch_size, bool single_batch);
// Up to batch_size documents (-1: any number) from the front, within 16 MB.
std::vector<Bytes> take_batch(std::deque<Bytes>& docs, int64_t batch_size);
Reply batch_reply(const std::string& ns, const char* batch_key, const std::vector<Bytes>& batch, int64_t id);

inline constexpr int64_t kDefaultFirstBatch = 101;

}  // namespace testkit::mongo
