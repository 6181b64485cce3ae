/*
 * Tests the validator in two settings: small schemas written to a temporary directory, and the
 * schema files shipped with the controller. In the first, SchemaDir provides the directory and the
 * files must be put there before the validator is built, since it reads the disk only in its
 * constructor. In the second, one validator is shared by the whole suite and run against the
 * default documents, unchanged and with single values altered. Log captures are opened before the
 * step whose messages they count.
 */
#include "veltrin/utils/schema_validation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "testing/support/common/logging_testing.h"
#include "veltrin/defaults/embedded_defaults.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using common::logging::spit;
using common::logging::TempDir;
using ojson = nlohmann::ordered_json;

// A schema directory of the test's own, with a "current" version directory.
class SchemaDir {
 public:
  // The member dir_ is built before this body runs, so the parent directory exists when "current"
  // is created in it.
  SchemaDir() { ::mkdir(current().c_str(), 0700); }
  std::string current() const { return dir_.file("current"); }
  void put(const std::string& name, const std::string& text) const { spit(current() + "/" + name, text); }
  const std::string& path() const { return dir_.path(); }

 private:
  // Held as a member so that the directory lasts as long as the SchemaDir that hands out paths
  // into it.
  TempDir dir_;
};

// "N" accepts the integers 0 to 10, so 11 and -1 are the nearest failures on each side. The
// "required" list is there to show that it has no effect.
const char* kCounter = R"({"title": "T-CFG", "type": "object", "properties": {
  "A": {"type": "object", "required": ["N"], "properties": {
    "N": {"type": "integer", "minimum": 0, "maximum": 10},
    "R": {"type": "number"},
    "E": {"enum": ["x", "y"]}}}}})";

TEST(SchemaRules, DraftFourTypesAndNoRequired) {
  SchemaDir d;
  d.put("t.json", kCounter);
  JsonSchemaValidator v(d.path());
  // For valid rows path and keyword stay empty and are not compared.
  struct Case {
    const char* doc;
    bool valid;
    const char* path;
    const char* keyword;
  };
  const Case cases[] = {
      {R"({"A": {"N": 3}})", true, "", ""},
      {R"({"A": {"N": 3.0}})", false, "A.N", "type"},   // a zero fraction is no integer
      {R"({"A": {"N": true}})", false, "A.N", "type"},  // nor is a boolean
      {R"({"A": {"R": true}})", false, "A.R", "type"},  // a boolean is no number
      {R"({"A": {"R": 2}})", true, "", ""},             // an integer is a number
      {R"({"A": {"N": 11}})", false, "A.N", "maximum"},
      {R"({"A": {"N": -1}})", false, "A.N", "minimum"},
      {R"({"A": {"E": "z"}})", false, "A.E", "enum"},
      {R"({"A": {}})", true, "", ""},  // "N" is listed as required: not enforced
      {R"({})", true, "", ""},
  };
  for (const auto& c : cases) {
    const ojson doc = ojson::parse(c.doc);
    // No version is passed, so the default "current" applies.
    auto [ok, details] = v.validate("T-CFG", doc);
    EXPECT_EQ(ok, c.valid) << c.doc;
    if (c.valid) {
      EXPECT_TRUE(details.empty()) << c.doc;
      // A valid document has empty details, so the checks below would find no keys to compare.
      continue;
    }
    EXPECT_EQ(details["path"], c.path) << c.doc;
    EXPECT_EQ(details["validator"], c.keyword) << c.doc;
    EXPECT_EQ(details["level"], "error");
    EXPECT_EQ(details["collection"], "T-CFG");
    // None of the documents in the table has an "_id", which makes the id null rather than absent.
    EXPECT_TRUE(details["id"].is_null());
  }
}

TEST(SchemaRules, DetailsOfAFailure) {
  SchemaDir d;
  d.put("t.json", kCounter);
  JsonSchemaValidator v(d.path());
  const ojson doc = ojson::parse(R"({"_id": "00:11:22:33:44:55", "A": {"N": 3.0}})");
  auto [ok, details] = v.validate("T-CFG", doc);
  ASSERT_FALSE(ok);
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this checks the order of the keys as well as
  // their names.
  for (const auto& [k, val] : details.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "message", "collection", "id", "path", "bad value",
                                            "bad value type", "validator"}));
  EXPECT_EQ(details["id"], "00:11:22:33:44:55");
  EXPECT_EQ(details["bad value"], 3.0);
  // Needed besides the comparison above, because nlohmann treats 3.0 and 3 as equal. This shows
  // that the value is still a double and was not turned into an integer on the way.
  EXPECT_TRUE(details["bad value"].is_number_float());
  EXPECT_EQ(details["bad value type"], "number");
  // rfind with position 0 is a test for a prefix. The rest of the message is the validation
  // library's wording and is left open.
  EXPECT_EQ(details["message"].get<std::string>().rfind("JSON validation failed: A.N ", 0), 0u)
      << details["message"];
}

TEST(SchemaRules, FailureAtTheRoot) {
  SchemaDir d;
  d.put("t.json", kCounter);
  JsonSchemaValidator v(d.path());
  // The schema wants an object, so an array fails at the root itself, where the path is empty.
  auto [ok, details] = v.validate("T-CFG", ojson::parse("[1, 2]"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(details["path"], "");
  EXPECT_EQ(details["validator"], "type");
  EXPECT_EQ(details["bad value type"], "array");
  const std::string m = details["message"];
  // Ends the test before m[24] could be read beyond the text.
  ASSERT_GT(m.size(), 25u);
  EXPECT_EQ(m.substr(0, 24), "JSON validation failed: ");
  // The fixed prefix takes positions 0 to 23 and ends in a blank. A root violation's message
  // starts with a blank of its own, which makes two in a row.
  EXPECT_EQ(m[24], ' ') << m;
}

TEST(SchemaRules, BadValueTypes) {
  SchemaDir d;
  // Only null satisfies this schema, so a value of every other type fails and its type name can be
  // read from the details.
  d.put("t.json", R"({"title": "T", "type": "object", "properties": {"V": {"type": "null"}}})");
  JsonSchemaValidator v(d.path());
  // 7 and -7 are both listed because the parser stores them differently, as unsigned and signed,
  // yet both must be called "integer".
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "array"}, {"true", "boolean"}, {"7", "integer"}, {"-7", "integer"},
      {"{}", "object"}, {"7.5", "number"},   {R"("s")", "string"},
  };
  for (const auto& [val, type] : cases) {
    ojson doc = ojson::object();
    doc["V"] = ojson::parse(val);
    auto [ok, details] = v.validate("T", doc);
    ASSERT_FALSE(ok) << val;
    EXPECT_EQ(details["bad value type"], type) << val;
    EXPECT_EQ(details["bad value"], doc["V"]) << val;
  }
}

TEST(SchemaLoading, CurrentIsChosenOverVersionDirectories) {
  SchemaDir d;
  // The two schemas share a title but ask for different types of "V", so the results for 1 and "1"
  // show which file was loaded.
  d.put("t.json", R"({"title": "T", "type": "object", "properties": {"V": {"type": "integer"}}})");
  ::mkdir((d.path() + "/R5.0.0").c_str(), 0700);
  ::mkdir((d.path() + "/X1.0.0").c_str(), 0700);  // not a version name
  spit(d.path() + "/R5.0.0/t.json", R"({"title": "T", "type": "object", "properties": {"V": {"type": "string"}}})");
  JsonSchemaValidator v(d.path());
  // "X1.0.0" does not fit the version pattern and is left out, while "R5.0.0" is known although it
  // is not the version in use.
  EXPECT_EQ(v.known_versions(), (std::vector<std::string>{"current", "R5.0.0"}));
  EXPECT_EQ(v.selected_version(), "current");
  EXPECT_TRUE(v.validate("T", ojson::parse(R"({"V": 1})")).first);
  EXPECT_FALSE(v.validate("T", ojson::parse(R"({"V": "1"})")).first);
}

TEST(SchemaLoading, NaturalSortKey) {
  using P = std::vector<NaturalPiece>;
  // The explicit std::string and ull values pick the variant's alternative, so a number kept as
  // text would fail the comparison.
  EXPECT_EQ(natural_sort_key("R5.10.2"), (P{std::string("R"), 5ull, std::string("."), 10ull, std::string("."), 2ull}));
  EXPECT_EQ(natural_sort_key(""), P{});
  EXPECT_EQ(natural_sort_key("12"), P{12ull});
  // As text "10" would sort before "9", and the newer version would lose.
  EXPECT_LT(natural_sort_key("R5.9.0"), natural_sort_key("R5.10.0"));  // numbers, not text
  // Lower-case letters follow capitals in ASCII, and it is this order that puts "current" above
  // the numbered versions.
  EXPECT_LT(natural_sort_key("R9.0.0"), natural_sort_key("current"));
  EXPECT_LT(natural_sort_key("A1.0.0"), natural_sort_key("B1.0.0"));
}

TEST(SchemaLoading, OneBadFileSkipsOnlyItself) {
  // Must be open before the validator is built, since the messages come from its constructor.
  LogCapture cap("Veltrin");
  SchemaDir d;
  d.put("a.json", R"({"title": "A", "type": "object"})");
  d.put("b.json", "{ this is not json");
  d.put("c.json", R"({"title": "C", "type": "object"})");
  // Valid JSON, but the reference leads to a file that does not exist, so it fails when compiled
  // and not when read.
  d.put("d.json", R"({"title": "D", "properties": {"x": {"$ref": "file://MISSING.json#/definitions/x"}}})");
  d.put("e.json", R"({"type": "object"})");  // no title: ignored
  d.put("notes.txt", R"({"title": "N"})");   // not a schema file
  JsonSchemaValidator v(d.path());
  // The good files on both sides of the broken one load. "N" is missing because its file does not
  // end in ".json".
  EXPECT_EQ(v.titles(), (std::vector<std::string>{"A", "C"}));
  // An unreadable file can only be named by its file name; the one that parsed, checked on the
  // next line, is named by its title.
  EXPECT_EQ(cap.count(Level::Error, "JSON schema file format/lint failed for b.json - "), 1u);
  EXPECT_EQ(cap.count(Level::Error, "JSON schema file validation failed for D - "), 1u);
  EXPECT_TRUE(cap.has(Level::Info, "Loading JSON schemas from disk..."));
  EXPECT_TRUE(cap.has(Level::Info, "JSON schemas loaded from disk"));
}

TEST(SchemaLoading, FileReferencesResolveInsideTheVersionDirectory) {
  SchemaDir d;
  // It has no title, so it becomes no validator itself and serves only as a target for references.
  d.put("COMMON-TYPES.json", R"({"definitions": {"u8": {"type": "integer", "minimum": 0, "maximum": 255}}})");
  d.put("t.json", R"({"title": "T", "properties": {"V": {"$ref": "file://COMMON-TYPES.json#/definitions/u8"}}})");
  // A reference that leaves the directory resolves to nothing.
  spit(d.path() + "/OUTSIDE.json", R"({"definitions": {"any": {}}})");
  // The target exists, so "U" can only fail because its name contains a slash, not because the
  // file is missing.
  d.put("u.json", R"({"title": "U", "properties": {"V": {"$ref": "file://../OUTSIDE.json#/definitions/any"}}})");
  LogCapture cap("Veltrin");
  JsonSchemaValidator v(d.path());
  // Without this validator the document with 256 would pass as unchecked, and the later failures
  // would mislead.
  ASSERT_TRUE(v.has_validator("T"));
  EXPECT_FALSE(v.has_validator("U"));
  EXPECT_TRUE(cap.has(Level::Error, "JSON schema file validation failed for U - "));
  EXPECT_TRUE(v.validate("T", ojson::parse(R"({"V": 255})")).first);
  // 255 passed just above, and 256 is one over the limit, which proves that the referenced
  // definition is applied.
  auto [ok, details] = v.validate("T", ojson::parse(R"({"V": 256})"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(details["validator"], "maximum");
}

TEST(SchemaLoading, MissingDirectoryFailsConstruction) {
  TempDir t;
  // Here the constructor's own listing of the schema directory fails. In the case below that
  // listing works, but "current" is selected and cannot be listed when the schemas are loaded.
  EXPECT_THROW(JsonSchemaValidator(t.file("none")), std::runtime_error);
  // A schema directory without "current".
  EXPECT_THROW(JsonSchemaValidator(t.path()), std::runtime_error);
}

TEST(SchemaLoading, CollectionWithoutValidatorPassesAndIsReportedOnce) {
  SchemaDir d;
  d.put("a.json", R"({"title": "A", "type": "object"})");
  JsonSchemaValidator v(d.path());
  // Opened after construction, so only messages of the calls below are counted.
  LogCapture cap("Veltrin");
  // "A" has a schema and gives no warning. "B" has none and accounts for the single warning
  // counted at the end.
  EXPECT_EQ(v.report_missing_validators({"A", "B"}), (std::vector<std::string>{"B"}));
  // Repeated validation must not add to the warnings; validate reports the missing validator at
  // debug level.
  for (int i = 0; i < 3; ++i) {
    auto [ok, details] = v.validate("B", ojson::parse("[]"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(details.empty());
  }
  EXPECT_EQ(cap.count(Level::Warning, "Validator does not exist for collection B. Validation not performed."), 1u);
}

// Each row runs repair once and compares the document, the source of each replacement and the
// paths that still fail. The first row has N at 30: the state's 7 replaces it, but the state's R
// of 9.5 is not taken, because R was valid.
TEST(SchemaRepair, OnlyTheFailingPathFromTheStateElseTheDefault) {
  SchemaDir d;
  d.put("t.json", kCounter);
  d.put("m.json", R"({"title": "M", "properties": {"Mappings": {"type": "array", "items":
      {"properties": {"COS": {"type": "integer", "maximum": 7}}}},
      "Names": {"type": "array", "items": {"type": "string"}}}})");
  JsonSchemaValidator v(d.path());
  // Only fills the conditional below; repair receives a null pointer when a row has no state.
  const ojson none;  // no state given
  struct Case {
    const char* name;
    const char* collection;
    const char* doc;
    const char* state;  // null: none given
    const char* dflt;
    const char* want;
    // One entry per violation found, in order, including None for those that could not be
    // repaired.
    std::vector<RepairSource> sources;
    std::vector<std::string> remaining;
  };
  // In the row with the bad list entry only Mappings.1.COS fails, so 9 becomes 2, while entry 0
  // keeps its 1 although the default holds 0 there. In the row after it the default's list is
  // empty, so position 1 has no counterpart and the 5 stays.
  const Case cases[] = {
      {"the state's value is the one in force", "T-CFG", R"({"A": {"N": 30, "E": "x", "R": 1.5}})",
       R"({"A": {"N": 7, "R": 9.5}})", R"({"A": {"N": 5}})", R"({"A": {"N": 7, "E": "x", "R": 1.5}})",
       {RepairSource::State}, {}},
      {"without it the default's; each bad key alone", "T-CFG", R"({"A": {"N": 30, "E": "q", "R": 1.5}})",
       R"({"B": 1})", R"({"A": {"N": 5, "E": "x", "R": 0}})", R"({"A": {"N": 5, "E": "x", "R": 1.5}})",
       {RepairSource::Default, RepairSource::Default}, {}},
      {"nothing holds the key: the section is not replaced", "T-CFG", R"({"A": {"N": 1, "R": "fast", "E": "y"}})",
       nullptr, R"({"A": {"N": 5}})", R"({"A": {"N": 1, "R": "fast", "E": "y"}})", {RepairSource::None}, {"A.R"}},
      {"a replacement that fails too stays reported", "T-CFG", R"({"A": {"N": 30}})", nullptr,
       R"({"A": {"N": 40}})", R"({"A": {"N": 40}})", {RepairSource::Default}, {"A.N"}},
      {"a bad list entry is replaced alone", "M", R"({"Mappings": [{"COS": 1}, {"COS": 9}]})", nullptr,
       R"({"Mappings": [{"COS": 0}, {"COS": 2}]})", R"({"Mappings": [{"COS": 1}, {"COS": 2}]})",
       {RepairSource::Default}, {}},
      {"an entry with no counterpart keeps the rest of the list", "M", R"({"Names": ["a", 5, "c"]})", nullptr,
       R"({"Names": []})", R"({"Names": ["a", 5, "c"]})", {RepairSource::None}, {"Names.1"}},
      {"a valid document is left alone", "T-CFG", R"({"A": {"N": 5}})", R"({"A": {"N": 7}})", "{}",
       R"({"A": {"N": 5}})", {}, {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure reported from this pass of the loop.
    SCOPED_TRACE(c.name);
    ojson doc = ojson::parse(c.doc);
    const ojson state = c.state ? ojson::parse(c.state) : none;
    // The parsed default is a temporary that lives until the call returns; out holds copies and
    // does not refer to it.
    auto out = v.repair(c.collection, doc, c.state ? &state : nullptr, ojson::parse(c.dflt));
    EXPECT_EQ(doc, ojson::parse(c.want));
    std::vector<RepairSource> sources;
    for (const auto& r : out.repairs) sources.push_back(r.source);
    EXPECT_EQ(sources, c.sources);
    std::vector<std::string> remaining;
    for (const auto& r : out.remaining) remaining.push_back(r.path);
    EXPECT_EQ(remaining, c.remaining);
    // repair records an entry for every violation, so a row without sources is one whose document
    // was valid from the start.
    EXPECT_EQ(out.valid_before, c.sources.empty());
    EXPECT_EQ(out.valid_after, c.remaining.empty());
  }
}

TEST(SchemaRepair, ListPositionsArePathKeys) {
  SchemaDir d;
  d.put("m.json", R"({"title": "M", "properties": {"Mappings": {"type": "array", "items":
      {"properties": {"COS": {"type": "integer", "maximum": 7}}}}}})");
  JsonSchemaValidator v(d.path());
  ojson doc = ojson::parse(R"({"Mappings": [{"COS": 1}, {"COS": 9}]})");
  auto first = v.first_violation("M", doc);
  // Ends the test here if nothing was found, since the lines below dereference the optional.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, "Mappings.1.COS");
  // The list position is the text "1", not a number, so that one vector of strings can hold the
  // whole path.
  EXPECT_EQ(first->keys, (std::vector<std::string>{"Mappings", "1", "COS"}));
  EXPECT_EQ(first->value, 9);
}

// The schema files shipped with the controller.
class ShippedSchemas : public ::testing::Test {
 protected:
  // Runs once for the suite, so the shipped files are compiled a single time. The capture ends
  // with this function, so the number of load errors is kept in a static member for the test that
  // checks it.
  static void SetUpTestSuite() {
    LogCapture cap("Veltrin");
    validator_ = new JsonSchemaValidator(std::string(built_schema_dir()));
    load_errors_ = cap.count(Level::Error, "");
  }
  static void TearDownTestSuite() {
    delete validator_;
    // Cleared so that no pointer to the deleted validator remains.
    validator_ = nullptr;
  }
  const JsonSchemaValidator& v() const { return *validator_; }
  // Static because gtest creates a new fixture object for each test; inline allows the definition
  // inside the class.
  static inline JsonSchemaValidator* validator_ = nullptr;
  static inline size_t load_errors_ = 0;
};

TEST_F(ShippedSchemas, EverySchemaFileLoads) {
  EXPECT_EQ(load_errors_, 0u);
  // Sorted because titles() follows the map's key order. The comparison is for equality, so a
  // shipped schema with a title outside the list fails as well as a missing one.
  std::vector<std::string> want;
  for (auto c : kValidatedCollections) want.emplace_back(c);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(v().titles(), want);
  EXPECT_TRUE(v().report_missing_validators(want).empty());
}

TEST_F(ShippedSchemas, EveryDefaultDocumentIsValid) {
  const std::pair<const char*, const char*> docs[] = {
      {"CNTL-Default-CFG", "CNTL-CFG"},         {"OLT-Default-CFG", "OLT-CFG"},
      {"ONU-Default-CFG", "ONU-CFG"},           {"SWI-Default-CFG", "SWI-CFG"},
      {"SLA-Max-CFG", "SLA-CFG"},               {"SLA-Min-CFG", "SLA-CFG"},
      {"CASC-Default-CFG", "CASC-CFG"},         {"DS-MAP-Default-CFG", "DS-MAP-CFG"},
      {"CNTL-Default-ALARM-CFG", "CNTL-ALARM-CFG"}, {"OLT-Default-ALARM-CFG", "OLT-ALARM-CFG"},
      {"ONU-Default-ALARM-CFG", "ONU-ALARM-CFG"},
  };
  // Makes the table keep up with the embedded defaults: a document added there without a row here
  // fails the test.
  ASSERT_EQ(std::size(docs), embedded_defaults().size());
  for (const auto& [doc, coll] : docs) {
    // Keeps a document cached by an earlier test or row from being used in place of a fresh one.
    clear_default_config_cache();
    const ojson d = get_default_config(doc, "R5.0.0", "");
    // An empty document would pass any schema that only constrains properties, because "required"
    // is not enforced, and the check below would then prove nothing.
    ASSERT_FALSE(d.empty()) << doc;
    auto [ok, details] = v().validate(coll, d);
    EXPECT_TRUE(ok) << doc << ": " << details.dump();
  }
  // Leaves no cached defaults behind for tests that run later.
  clear_default_config_cache();
}

// One valid and several invalid changes per collection, applied to the
// collection's default document: the first violation reported.
TEST_F(ShippedSchemas, FirstViolationPerCollection) {
  // Each row changes one place in a default document that passes on its own, so the violation
  // reported must come from that change.
  struct Case {
    const char* coll;
    const char* doc;
    std::vector<std::string> at;  // where the change goes
    const char* value;
    const char* path;  // "" when the change is valid
    const char* keyword;
  };
  // Several rows come in pairs around a limit: "US CoS Value" passes with 7 and fails with 8.
  // Others change only the type, such as 300.0 for a timeout that must be an integer.
  const Case cases[] = {
      {"CNTL-CFG", "CNTL-Default-CFG", {"CNTL", "Statistic Sample"}, "60", "", ""},
      {"CNTL-CFG", "CNTL-Default-CFG", {"CNTL", "Pause"}, R"("yes")", "CNTL.Pause", "type"},
      {"CNTL-CFG", "CNTL-Default-CFG", {"CNTL", "Max Services"}, "9", "CNTL.Max Services", "maximum"},
      {"CNTL-CFG", "CNTL-Default-CFG", {"CNTL", "OLT Timeout"}, "300.0", "CNTL.OLT Timeout", "type"},
      {"CNTL-CFG", "CNTL-Default-CFG", {"ONU", "Service Config Policy"}, R"("Lax")", "ONU.Service Config Policy",
       "enum"},
      {"CNTL-CFG", "CNTL-Default-CFG", {"MGMT LAN", "Name"}, R"("a-name-of-seventeen")", "MGMT LAN.Name",
       "maxLength"},
      {"CNTL-CFG", "CNTL-Default-CFG", {"RADIUS", "Servers"}, R"([{"IP Address": "10.0.0.1", "Port": 70000}])",
       "RADIUS.Servers.0.Port", "maximum"},
      {"OLT-CFG", "OLT-Default-CFG", {"OLT", "Max Round Trip Time"}, "400", "", ""},
      {"OLT-CFG", "OLT-Default-CFG", {"OLT", "Max Round Trip Time"}, "1001", "OLT.Max Round Trip Time", "maximum"},
      {"OLT-CFG", "OLT-Default-CFG", {"OLT", "Max Round Trip Time"}, "-1", "OLT.Max Round Trip Time", "minimum"},
      {"OLT-CFG", "OLT-Default-CFG", {"OLT", "PON Mode"}, R"("XPON")", "OLT.PON Mode", "enum"},
      {"OLT-CFG", "OLT-Default-CFG", {"OLT", "FW Bank Ptr"}, "4", "OLT.FW Bank Ptr", "enum"},
      {"OLT-CFG", "OLT-Default-CFG", {"GPON", "PON-TAG"}, R"("12345")", "GPON.PON-TAG", "pattern"},
      {"OLT-CFG", "OLT-Default-CFG", {"Protection", "Inactive Periods", "Active"}, "75",
       "Protection.Inactive Periods.Active", "enum"},
      {"OLT-CFG", "OLT-Default-CFG", {"ONUs"}, R"({"ALPH12345678": {"OLT-Service 1": 70000}})",
       "ONUs.ALPH12345678.OLT-Service 1", "maximum"},
      {"ONU-CFG", "ONU-Default-CFG", {"OLT-Service 2", "US CoS Value"}, "7", "", ""},
      {"ONU-CFG", "ONU-Default-CFG", {"OLT-Service 2", "US CoS Value"}, "8", "OLT-Service 2.US CoS Value", "maximum"},
      {"ONU-CFG", "ONU-Default-CFG", {"OLT-Service 0", "US CoS Treatment"}, R"("keep")",
       "OLT-Service 0.US CoS Treatment", "enum"},
      {"ONU-CFG", "ONU-Default-CFG", {"ONU", "Learning Age"}, "656", "ONU.Learning Age", "maximum"},
      {"ONU-CFG", "ONU-Default-CFG", {"UNI-ETH 4"}, R"({"Loopback Type": "LINE"})", "UNI-ETH 4.Loopback Type", "enum"},
      {"SWI-CFG", "SWI-Default-CFG", {"SWI", "Name"}, "5", "SWI.Name", "type"},
      {"SLA-CFG", "SLA-Max-CFG", {"Down Best Effort Rate"}, "1000", "", ""},
      {"SLA-CFG", "SLA-Max-CFG", {"Down Best Effort Rate"}, "-5", "Down Best Effort Rate", "minimum"},
      {"CASC-CFG", "CASC-Default-CFG", {"CASC", "Multicast MAC Address"}, R"("01:80:c2:00:00")",
       "CASC.Multicast MAC Address", "pattern"},
      {"DS-MAP-CFG", "DS-MAP-Default-CFG", {"Mappings"}, R"([{"COS": 8}])", "Mappings.0.COS", "maximum"},
      {"CNTL-ALARM-CFG", "CNTL-Default-ALARM-CFG", {"STATE"},
       R"([{"Severity": "3-error", "Section": "CNTL", "Field": "Pause", "Comp": "=", "Value": true}])", "", ""},
      {"CNTL-ALARM-CFG", "CNTL-Default-ALARM-CFG", {"STATS"}, R"([{"Comp": ">="}])", "STATS.0.Comp", "enum"},
      {"OLT-ALARM-CFG", "OLT-Default-ALARM-CFG", {"OLT"}, R"({"LOS": {"Severity": "urgent"}})", "OLT.LOS.Severity",
       "pattern"},
      {"ONU-ALARM-CFG", "ONU-Default-ALARM-CFG", {"GPON"}, R"({"ANI-G": {"LOS": {"Suppress": "no"}}})",
       "GPON.ANI-G.LOS.Suppress", "type"},
  };
  for (const auto& c : cases) {
    clear_default_config_cache();
    ojson doc = get_default_config(c.doc, "R5.0.0", "");
    ojson* slot = &doc;
    // operator[] on a non-const object adds a missing key, so a row can also set a section that
    // the default document does not have.
    for (const auto& k : c.at) slot = &(*slot)[k];
    *slot = ojson::parse(c.value);
    const std::string what = std::string(c.coll) + " " + c.value;
    auto first = v().first_violation(c.coll, doc);
    // An empty path stands for a valid change, so this table cannot describe a failure at the
    // root.
    if (std::string(c.path).empty()) {
      // gtest evaluates the streamed part only when the expectation fails, that is when a
      // violation is present, so the empty optional is not dereferenced.
      EXPECT_FALSE(first.has_value()) << what << ": " << first->path << " " << first->keyword;
      continue;
    }
    // Stops the whole test, not just this row, because the lines below need the violation.
    ASSERT_TRUE(first.has_value()) << what;
    EXPECT_EQ(first->path, c.path) << what;
    EXPECT_EQ(first->keyword, c.keyword) << what;
    const ojson* bad = &doc;
    // Follows the reported keys through the changed document. Keys are text, so a list position
    // such as "0" in RADIUS.Servers.0.Port has to be converted before it can index the array.
    for (const auto& k : first->keys) bad = bad->is_array() ? &(*bad)[std::stoul(k)] : &(*bad)[k];
    // Ties the reported value to the reported path: a correct path with a value taken from
    // elsewhere would fail here.
    EXPECT_EQ(first->value, *bad) << what;
  }
  clear_default_config_cache();
}

}  // namespace
}  // namespace veltrin
