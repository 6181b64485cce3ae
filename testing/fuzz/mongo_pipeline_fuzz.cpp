// Client pipelines through the MongoDB test server's aggregation parser and
// evaluator, on a collection and as change stream stages: a malformed or
// hostile pipeline is refused with a CmdError, never a crash, a hang or
// another exception. The bytes are a BSON array of stages, or a byte-edited
// copy of a valid one.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/mongo/bson_codec.h"
#include "testing/mongo/errors.h"
#include "testing/mongo/pipeline.h"
#include "testing/mongo/store.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace testkit::mongo;

// Every input ends up as a list of stages, either decoded from raw bytes or from an edited
// template. That list is built into a Pipeline once per kind and run over the documents of fixture
// collection "c", and each result must survive a BSON encode and decode. The templates and the
// fixture store are built on first use and shared by all later inputs, so field names in one have
// to match the other.
Value doc_value(std::initializer_list<Field> fields) {
  Document d;
  d.fields = fields;
  return Value::document(std::move(d));
}

// BSON lays an array out as a document keyed "0", "1", "2" and so on, so the stages are numbered
// in order. The fuzz target reads back only the values, so an edit that damages a key does not
// change the stage order.
Bytes array_doc(const std::vector<Value>& stages) {
  Document d;
  for (size_t k = 0; k < stages.size(); ++k) d.fields.push_back(Field{std::to_string(k), stages[k]});
  return encode_bson(d);
}

const std::vector<Bytes>& templates() {
  static const std::vector<Bytes> t = [] {
    std::vector<Bytes> out;
    // Joins against the fixture: document "o1" unwinds into one row for each key of ONUs, and key
    // "n1" finds the _id "n1" in collection "s" while "n2" finds nothing. Both the matched and the
    // empty $lookup result therefore reach the last $project.
    out.push_back(array_doc({
        doc_value({{"$match", doc_value({{"_id", Value::string("o1")}})}}),
        doc_value({{"$project", doc_value({{"_id", Value::int32(0)},
                                           {"ONUs", doc_value({{"$objectToArray", Value::string("$ONUs")}})}})}}),
        doc_value({{"$unwind", Value::string("$ONUs")}}),
        doc_value({{"$lookup", doc_value({{"from", Value::string("s")},
                                          {"localField", Value::string("ONUs.k")},
                                          {"foreignField", Value::string("_id")},
                                          {"as", Value::string("st")}})}}),
        doc_value({{"$lookup",
                    doc_value({{"from", Value::string("s")},
                               {"let", doc_value({{"id", Value::string("$ONUs.k")}})},
                               {"pipeline", Value::array({doc_value({{"$match", doc_value({{"$expr", doc_value({{"$eq", Value::array({Value::string("$_id"), Value::string("$$id")})}})}})}})})},
                               {"as", Value::string("cfg")}})}}),
        doc_value({{"$project", doc_value({{"s", doc_value({{"$arrayElemAt", Value::array({Value::string("$st"), Value::int32(0)})}})},
                                           {"c", doc_value({{"$first", Value::string("$cfg")}})}})}}),
    }));
    // Unedited, the two fixture documents have different g values and form two groups with n = 1;
    // $skip drops one, so $count sees a single document.
    out.push_back(array_doc({
        doc_value({{"$group", doc_value({{"_id", Value::string("$g")},
                                         {"n", doc_value({{"$sum", Value::int32(1)}})},
                                         {"f", doc_value({{"$first", Value::string("$a")}})},
                                         {"p", doc_value({{"$push", Value::string("$a.b")}})}})}}),
        doc_value({{"$sort", doc_value({{"n", Value::int32(-1)}})}}),
        doc_value({{"$skip", Value::int32(1)}}),
        doc_value({{"$limit", Value::int32(3)}}),
        doc_value({{"$count", Value::string("k")}}),
    }));
    // Only "o1" has an a, with three elements, and the other document is kept by
    // preserveNullAndEmptyArrays, so the unedited $unwind gives 3 + 1 = 4 rows.
    out.push_back(array_doc({
        doc_value({{"$addFields", doc_value({{"x.y", doc_value({{"$in", Value::array({Value::string("$g"), Value::array({Value::string("a")})})}})}})}}),
        doc_value({{"$unwind", doc_value({{"path", Value::string("$a")}, {"includeArrayIndex", Value::string("i")},
                                          {"preserveNullAndEmptyArrays", Value::boolean(true)}})}}),
        doc_value({{"$replaceRoot", doc_value({{"newRoot", doc_value({{"r", Value::string("$$ROOT")}})}})}}),
        doc_value({{"$unset", Value::string("r._id")}}),
    }));
    return out;
  }();
  return t;
}

// Held by a static pointer and never deleted, so the store lasts until the process ends and its
// destructor never runs.
Store& fixture() {
  static Store* st = [] {
    auto* s = new Store;
    Document o;
    o.set("_id", Value::string("o1"));
    Document onus;
    onus.set("n1", doc_value({{"OLT-Service 0", Value::int32(5)}, {"Disable", Value::boolean(false)}}));
    onus.set("n2", Value::array({Value::int32(1), doc_value({{"b", Value::null()}})}));
    o.set("ONUs", Value::document(onus));
    o.set("g", Value::string("a"));
    // A document, a number and an empty array side by side make "$a.b" and $unwind meet a
    // different type at each element.
    o.set("a", Value::array({doc_value({{"b", Value::int32(1)}}), Value::dbl(2.5), Value::array({})}));
    s->get_or_create("t", "c").insert(o);
    s->get_or_create("t", "c").insert(Document{{Field{"_id", Value::int32(2)}, Field{"g", Value::int64(7)}}});
    s->get_or_create("t", "s").insert(Document{{Field{"_id", Value::string("n1")}, Field{"x", Value::int32(1)}}});
    return s;
  }();
  return *st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes;
  if (size >= 1 && (data[0] & 1)) {
    bytes.assign(data + 1, data + size);
  } else if (size >= 3) {
    // An edit overwrites a byte and never inserts one, so the template keeps its length. The
    // position is a single byte, so only the first 256 bytes can change. Input 0, 1, 2, 5, 9 takes
    // template 1 and allows two edits, but has only one pair: byte 5 becomes 9.
    bytes = templates()[data[1] % templates().size()];
    size_t changes = data[2] % 6;
    for (size_t k = 3; k + 1 < size && changes > 0; k += 2, --changes) bytes[data[k] % bytes.size()] = data[k + 1];
  } else {
    return 0;
  }
  Document stages_doc;
  if (decode_bson(bytes.data(), bytes.size(), stages_doc) != BsonError::None) return 0;
  std::vector<Value> stages;
  for (auto& f : stages_doc.fields) stages.push_back(std::move(f.value));
  Store& st = fixture();
  std::lock_guard lk(st.mu);
  for (auto kind : {PipelineKind::Collection, PipelineKind::ChangeStream}) {
    // The try sits inside the loop so that a refusal by one kind still lets the other run.
    // Anything but a CmdError escapes and ends the run as a failure.
    try {
      Pipeline p(stages, kind);
      std::vector<Document> docs;
      // Decoded afresh for each kind, because run takes the vector by move.
      for (const auto& [rid, sd] : st.find("t", "c")->docs()) docs.push_back(sd.decode());
      std::string db = "t";
      docs = p.run(std::move(docs), PipelineEnv{st, db});
      for (const auto& d : docs) {
        Bytes out = encode_bson(d);
        Document back;
        FUZZ_CHECK(decode_bson(out.data(), out.size(), back) == BsonError::None);
      }
    } catch (const CmdError&) {
    }
  }
  return 0;
}
