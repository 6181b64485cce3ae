// Client bytes through the MongoDB test server's message decoder and, when
// they decode, through command dispatch: nothing may throw, crash or
// over-read, and a decoded document must re-encode to the same document.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/mongo/bson_codec.h"
#include "testing/mongo/server_core.h"
#include "testing/mongo/wire.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace testkit::mongo;

Document doc(std::initializer_list<Field> fields) {
  Document d;
  d.fields = fields;
  return d;
}

Bytes op_msg(const Document& body) { return wire::encode_msg(1, 0, encode_bson(body)); }

// Valid messages the mutations start from, so they reach the sections, the
// BSON and the commands rather than stopping at the header.
const std::vector<Bytes>& templates() {
  static const std::vector<Bytes> t = [] {
    std::vector<Bytes> out;
    Value docs = Value::array({Value::document(doc({{"_id", Value::int32(1)},
                                                    {"a", Value::array({Value::int32(1), Value::string("x")})}}))});
    out.push_back(op_msg(doc({{"insert", Value::string("c")}, {"$db", Value::string("t")}, {"documents", docs}})));
    out.push_back(op_msg(doc({{"find", Value::string("c")},
                              {"filter", Value::document(doc({{"a", Value::document(doc({{"$gt", Value::int32(1)}}))}}))},
                              {"sort", Value::document(doc({{"a", Value::int32(-1)}}))},
                              {"$db", Value::string("t")}})));
    Value stmt = Value::document(doc({{"q", Value::document(doc({{"a", Value::int32(1)}}))},
                                      {"u", Value::document(doc({{"$set", Value::document(doc({{"b.0.c", Value::int32(1)}}))}}))},
                                      {"upsert", Value::boolean(true)}}));
    out.push_back(op_msg(doc({{"update", Value::string("c")}, {"updates", Value::array({stmt})}, {"$db", Value::string("t")}})));
    // An OP_MSG with a document sequence section, laid out by hand.
    Bytes body = encode_bson(doc({{"insert", Value::string("c")}, {"$db", Value::string("t")}}));
    Bytes one = encode_bson(doc({{"_id", Value::string("k")}}));
    Bytes seq = {1, 0, 0, 0, 0, 'd', 'o', 'c', 'u', 'm', 'e', 'n', 't', 's', 0};
    seq.insert(seq.end(), one.begin(), one.end());
    uint32_t seq_len = static_cast<uint32_t>(seq.size() - 1);
    std::memcpy(seq.data() + 1, &seq_len, 4);
    Bytes m = wire::encode_msg(2, 0, body);
    m.insert(m.end(), seq.begin(), seq.end());
    uint32_t len = static_cast<uint32_t>(m.size());
    std::memcpy(m.data(), &len, 4);
    out.push_back(m);
    // The legacy handshake.
    Bytes q = {16 + 4 + 11 + 8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xd4, 0x07, 0, 0, 0, 0, 0, 0};
    const char ns[] = "admin.$cmd";
    q.insert(q.end(), ns, ns + sizeof ns);
    q.insert(q.end(), {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
    Bytes hello = encode_bson(doc({{"isMaster", Value::int32(1)},
                                   {"compression", Value::array({Value::string("snappy")})},
                                   {"saslSupportedMechs", Value::string("admin.u")}}));
    q.insert(q.end(), hello.begin(), hello.end());
    len = static_cast<uint32_t>(q.size());
    std::memcpy(q.data(), &len, 4);
    out.push_back(q);
    for (auto c : {wire::Compressor::Snappy, wire::Compressor::Zlib, wire::Compressor::Zstd}) {
      Bytes z;
      wire::compress_message(out[1], c, z);
      out.push_back(z);
    }
    return out;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes msg;
  if (size >= 1 && (data[0] & 1)) {
    msg.assign(data + 1, data + size);
  } else if (size >= 3) {
    // A few byte changes keep most of the template intact.
    msg = templates()[data[1] % templates().size()];
    size_t changes = data[2] % 6;
    for (size_t k = 3; k + 1 < size && changes > 0; k += 2, --changes) msg[data[k] % msg.size()] = data[k + 1];
    if (size % 7 == 0) msg.resize(msg.size() - data[size - 1] % msg.size());
  }
  // Keep the length field true to the bytes so the decoder looks past the header.
  if (msg.size() >= 4 && !(size >= 1 && (data[0] & 2))) {
    uint32_t len = static_cast<uint32_t>(msg.size());
    std::memcpy(msg.data(), &len, 4);
  }
  wire::Request req;
  if (wire::decode_request(msg.data(), msg.size(), 0xF, req) != wire::WireError::None) return 0;
  Bytes again = encode_bson(req.body);
  Document back;
  FUZZ_CHECK(decode_bson(again.data(), again.size(), back) == BsonError::None);
  FUZZ_CHECK(identical(back, req.body));
  ServerCore core(CoreConfig{});
  Session session;
  Bytes reply = core.handle(session, req);
  Document r;
  FUZZ_CHECK(decode_bson(reply.data(), reply.size(), r) == BsonError::None);
  FUZZ_CHECK(r.get("ok") != nullptr);
  return 0;
}
