/*
 * Compiles the JSON schemas of one version directory and checks documents against them, turning
 * valijson's messages into violations with a path, a value and a keyword. The constructor picks
 * the version and Impl::load fills the map of schemas by title; after that the const methods only
 * read it. A check goes through Impl::find and then Impl::run, which folds the raw errors of one
 * cause into one violation. repair builds on the same path: it collects violations, overwrites the
 * failing values and validates again. A collection without a schema counts as valid throughout.
 */
#include "veltrin/utils/schema_validation.h"

// Without it valijson aborts the process on a schema it cannot compile.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <locale>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/logging.h"
#include "veltrin/utils/dict.h"

namespace veltrin {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

common::logging::Logger& schema_logger() { return common::logging::get_logger("Veltrin"); }

// Serves both as the directory name and as the version callers pass by default.
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kFileScheme = "file://";

// The keyword behind each of the compiler's messages, by message prefix.
struct KeywordByMessage {
  // Compared with the start of a message only, because the rest can hold names, limits or indexes
  // that vary.
  std::string_view prefix;
  std::string_view keyword;
  bool wrapper;  // reports only that something below it failed
};
// The first match wins, so a longer prefix must stand before a shorter one that it begins with. If
// "Expected number less than" came before "Expected number less than or equal to", 11 against a
// maximum of 10 would be reported as "exclusiveMaximum".
constexpr KeywordByMessage kKeywords[] = {
    {"Value type not permitted by 'type'", "type", false},
    {"Failed to match against any enum values", "enum", false},
    {"Failed to match expected value set by 'const'", "const", false},
    {"Target value and comparison value are not equal", "const", false},
    {"Expected number less than or equal to", "maximum", false},
    {"Expected number less than", "exclusiveMaximum", false},
    {"Expected number greater than or equal to", "minimum", false},
    {"Expected number greater than", "exclusiveMinimum", false},
    {"String should be no more than", "maxLength", false},
    {"String should be no fewer than", "minLength", false},
    {"String should be a valid", "format", false},
    {"Array should contain no more than", "maxItems", false},
    {"Array should contain no fewer than", "minItems", false},
    {"Object should have no more than", "maxProperties", false},
    {"Object should have no fewer than", "minProperties", false},
    {"Value should be a multiple of", "multipleOf", false},
    {"Value could not be converted", "multipleOf", false},
    {"Failed to match regex specified by 'pattern'", "pattern", false},
    {"Object contains a property that could not be validated", "additionalProperties", false},
    {"Array contains more items than allowed", "additionalItems", false},
    {"Cannot validate item #", "additionalItems", false},
    {"Elements at indexes", "uniqueItems", false},
    {"Missing dependency", "dependencies", false},
    {"Missing required property", "required", false},
    {"Target should not validate against schema specified in 'not'", "not", false},
    {"Failed to any values against subschema in 'contains'", "contains", false},
    {"Failed to validate against any schemas allowed by anyOf", "anyOf", false},
    {"Failed to validate against any child schemas allowed by oneOf", "oneOf", false},
    {"Failed to validate against exactly one child schema", "oneOf", false},
    {"Failed to validate against a conditional schema", "if", false},
    {"Failed to validate against child schema #", "allOf", true},
    {"Failed to validate against dependent schema", "dependencies", true},
    {"Failed to validate against additional properties schema", "additionalProperties", true},
    {"Failed to validate against schema associated with pattern", "patternProperties", true},
    {"Failed to validate against schema associated with property name", "properties", true},
    {"Failed to validate item #", "items", true},
};

// The result points into the static table and needs no release. Null means the message is not in
// the table; run then reports the keyword "unknown" and treats the error as a violation of its
// own.
const KeywordByMessage* keyword_of(const std::string& description) {
  for (const auto& k : kKeywords) {
    if (description.compare(0, k.prefix.size(), k.prefix) == 0) return &k;
  }
  return nullptr;
}

// Keywords whose own failure stands for the errors of their alternatives, see run. "allOf" is not
// among them: the table marks it as a wrapper, so there the error of the failing part is reported
// instead.
bool is_combinator(std::string_view keyword) {
  return keyword == "anyOf" || keyword == "oneOf" || keyword == "not" || keyword == "if";
}

std::string value_type_name(const ojson& v) {
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "boolean";
  // Must come before is_number, which is true for integers as well. 7 gives "integer", while 3.0
  // is stored as a double and gives "number".
  if (v.is_number_integer()) return "integer";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_null()) return "null";
  return "unknown";
}

// The value at a violation's key path; list positions are decimal text.
ojson value_at(const ojson& doc, const std::vector<std::string>& keys) {
  // Walks by pointer and copies only the final value. An empty key list returns the whole
  // document. A path that does not exist gives null, the same as a stored null, so a caller that
  // must tell them apart asks holds_path first.
  const ojson* cur = &doc;
  for (const auto& k : keys) {
    if (cur->is_object()) {
      auto it = cur->find(k);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t idx = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
      // The whole key must be a number inside the list: "1x" stops short of the end, "-1" does not
      // parse as size_t, and "2" is out of range for two entries.
      if (ec != std::errc() || p != k.data() + k.size() || idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
  }
  return *cur;
}

// Takes the same steps as value_at but tells a stored null from a missing value. repair pairs the
// two functions, so a change to how one reads keys must be made in the other too.
bool holds_path(const ojson& doc, const std::vector<std::string>& keys) {
  const ojson* cur = &doc;
  for (const auto& k : keys) {
    if (cur->is_object()) {
      auto it = cur->find(k);
      if (it == cur->end()) return false;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t idx = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
      if (ec != std::errc() || p != k.data() + k.size() || idx >= cur->size()) return false;
      cur = &(*cur)[idx];
    } else {
      return false;
    }
  }
  return true;
}

// "required" is never enforced: it is taken out of every schema object
// before compiling. Literal values ("enum", "const", "default", "examples")
// are data, not schemas, and are left as they are.
void strip_required(nlohmann::json& node) {
  if (node.is_array()) {
    for (auto& e : node) strip_required(e);
    return;
  }
  if (!node.is_object()) return;
  auto it = node.find("required");
  // Only the keyword's own forms are removed, a list of names or a boolean. An object under
  // "required" is the schema of a property with that name and stays. The erase happens before the
  // loop below starts, so no iterator of that loop is invalidated.
  if (it != node.end() && (it->is_array() || it->is_boolean())) node.erase(it);
  for (auto& [key, value] : node.items()) {
    if (key == "enum" || key == "const" || key == "default" || key == "examples") continue;
    strip_required(value);
  }
}

// A reference's file name is a plain base name: no directory part.
bool plain_schema_file_name(const std::string& name) {
  // ".json" has 5 characters, so 6 is the shortest name with something before the extension.
  if (name.empty() || name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) return false;
  // Both separators are refused on every platform, so "../OUTSIDE.json" never reaches the file
  // system.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  return name != "." && name != "..";
}

// On success only out is written, on failure only why. Parse errors are caught here, which lets
// load skip one bad file and go on with the next.
bool read_json_file(const fs::path& p, nlohmann::json& out, std::string& why) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    why = "cannot be opened";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    out = nlohmann::json::parse(ss.str());
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace

// Splits the text into alternating runs of digits and other characters, so that "R5.9.0" sorts
// before "R5.10.0": the third pieces match and then 9 is compared with 10. Pieces of different
// kinds compare by their position in the variant, which puts a number before text. Leading zeros
// are lost, so "05" and "5" give equal keys.
std::vector<NaturalPiece> natural_sort_key(std::string_view text) {
  std::vector<NaturalPiece> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    // The character at i belongs to its own class, so the scan below moves j at least one step and
    // the outer loop ends.
    bool digits = text[i] >= '0' && text[i] <= '9';
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') == digits)) ++j;
    std::string_view run = text.substr(i, j - i);
    if (digits) {
      unsigned long long n = 0;
      auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), n);
      // from_chars reports a run above the range of unsigned long long as an error, and the digits
      // are then kept as text. Such a piece sorts after every piece held as a number.
      if (ec == std::errc() && p == run.data() + run.size()) {
        out.emplace_back(n);
      } else {
        out.emplace_back(std::string(run));  // too long for a number: compared as text
      }
    } else {
      out.emplace_back(std::string(run));
    }
    i = j;
  }
  return out;
}

ojson violation_details(std::string_view collection, const ojson& doc, const SchemaViolation& v) {
  // The ordered type keeps the keys in the order they are set here.
  ojson d = ojson::object();
  d["level"] = "error";
  d["message"] = "JSON validation failed: " + v.message;
  d["collection"] = std::string(collection);
  // The test also protects the read below: operator[] on a const object must not be given a
  // missing key. A root that is not an object gets a null id.
  if (doc.is_object() && doc.contains("_id")) {
    d["id"] = doc["_id"];
  } else {
    d["id"] = nullptr;
  }
  d["path"] = v.path;
  d["bad value"] = v.value;
  d["bad value type"] = v.value_type;
  d["validator"] = v.keyword;
  return d;
}

// Filled by the constructor and not changed afterwards, which is what lets several threads
// validate without a lock.
struct JsonSchemaValidator::Impl {
  std::vector<std::string> versions;
  std::string selected;
  fs::path dir;
  // Compiled schemas by title; valijson's Schema is read-only once built.
  std::map<std::string, std::unique_ptr<valijson::Schema>, std::less<>> schemas;

  // "current" stands for whichever version was selected. Any other version gives null even when
  // its directory is known, because only one version is loaded, and callers then treat the
  // document as valid. The map's std::less<> allows the lookup by string_view without building a
  // string.
  const valijson::Schema* find(std::string_view collection, std::string_view version) const {
    if (version != kCurrent && version != selected) return nullptr;
    auto it = schemas.find(collection);
    return it == schemas.end() ? nullptr : it->second.get();
  }

  std::vector<SchemaViolation> run(const valijson::Schema& schema, const ojson& doc, bool first_only) const;
  void load();
};

// Lists the files first and compiles them afterwards in name order. Only a failed listing throws;
// a problem in one file is logged or skipped and costs that file's schema alone.
void JsonSchemaValidator::Impl::load() {
  schema_logger().logf(common::logging::Level::Info, "Loading JSON schemas from disk...");
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code for the single entry: if its type cannot be read, the entry is skipped and
    // the listing goes on, whereas an error in ec ends the loop and is thrown below.
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) files.push_back(it->path());
  }
  if (ec) throw std::runtime_error("cannot list " + dir.string() + ": " + ec.message());
  // Listing order differs between file systems; name order keeps "a later
  // file with the same title wins" the same everywhere.
  std::sort(files.begin(), files.end());

  const fs::path base = dir;
  auto fetch = [base](const std::string& uri) -> const nlohmann::json* {
    if (uri.compare(0, kFileScheme.size(), kFileScheme) != 0) return nullptr;
    const std::string name = uri.substr(kFileScheme.size());
    if (!plain_schema_file_name(name)) return nullptr;
    std::error_code fec;
    const fs::path p = base / name;
    if (!fs::is_regular_file(p, fec)) return nullptr;
    auto doc = std::make_unique<nlohmann::json>();
    std::string why;
    if (!read_json_file(p, *doc, why)) return nullptr;
    // Referenced documents need this too, or "required" would be enforced for whatever is reached
    // through a reference.
    strip_required(*doc);
    // Ownership passes to the parser, which gives the document back through free_doc.
    return doc.release();
  };
  auto free_doc = [](const nlohmann::json* d) { delete d; };

  for (const auto& p : files) {
    const std::string fname = p.filename().string();
    nlohmann::json raw;
    std::string why;
    if (!read_json_file(p, raw, why)) {
      // Only this file is lost; the remaining schemas still load.
      schema_logger().logf(common::logging::Level::Error, "JSON schema file format/lint failed for {} - {}", fname, why);
      continue;
    }
    // Skipped without a log entry, because a file without a title can be a plain store of
    // definitions that other schemas refer to.
    if (!raw.is_object() || !raw.contains("title")) continue;
    if (!raw["title"].is_string()) {
      schema_logger().logf(common::logging::Level::Error, "Failed to instantiate JSON schema validators - {}",
                    "title of " + fname);
      continue;
    }
    const std::string title = raw["title"].get<std::string>();
    strip_required(raw);
    auto schema = std::make_unique<valijson::Schema>();
    try {
      valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
      valijson::adapters::NlohmannJsonAdapter adapter(raw);
      parser.populateSchema(adapter, *schema, fetch, free_doc);
    } catch (const std::exception& e) {
      schema_logger().logf(common::logging::Level::Error, "JSON schema file validation failed for {} - {}", title, e.what());
      // Drops a schema that an earlier file registered under this title. If the last file for a
      // title is broken, the collection has no validator rather than an outdated one.
      schemas.erase(title);
      continue;
    }
    // Replaces the schema of an earlier file with the same title.
    schemas[title] = std::move(schema);
  }
  schema_logger().logf(common::logging::Level::Info, "JSON schemas loaded from disk");
}

// Validates once, translates valijson's errors into Raw entries, then reduces them to violations.
// For {"A": {"N": 30}} with a maximum of 10, the entry at A.N is kept, while the entries at A and
// at the root, which only say that a property failed, are wrappers and dropped.
std::vector<SchemaViolation> JsonSchemaValidator::Impl::run(const valijson::Schema& schema, const ojson& doc,
                                                            bool first_only) const {
  // valijson reads nlohmann::json; the conversion keeps integer, unsigned,
  // double and boolean apart.
  const nlohmann::json plain = doc;
  // Strong types stop valijson from casting between types, so the text "5" does not pass as a
  // number.
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(plain);
  std::vector<SchemaViolation> out;
  // Passing results makes valijson collect errors instead of stopping at the first, and the
  // grouping below needs the full list.
  if (validator.validate(schema, adapter, &results)) return out;

  struct Raw {
    std::vector<std::string> keys;
    std::string description;
    const KeywordByMessage* kw;
  };
  std::vector<Raw> raw;
  for (const auto& e : results) {
    Raw r;
    for (size_t i = 1; i < e.context.size(); ++i) {  // [0] is "<root>"
      const std::string& c = e.context[i];
      // Context entries come in brackets: "[Mappings]", "[1]", "[COS]" become the keys Mappings, 1
      // and COS, the form value_at and holds_path expect.
      r.keys.push_back(c.size() >= 2 && c.front() == '[' && c.back() == ']' ? c.substr(1, c.size() - 2) : c);
    }
    r.description = e.description;
    r.kw = keyword_of(e.description);
    raw.push_back(std::move(r));
  }

  // Marks entries already reported, dropped or covered by a combinator, so that none is looked at
  // twice.
  std::vector<bool> used(raw.size(), false);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    // Skipping it loses nothing, as the error below that caused it has an entry of its own.
    if (raw[i].kw && raw[i].kw->wrapper) continue;
    // Errors of the alternatives of an anyOf or oneOf come before the
    // combinator's own error at the same place; the combinator is the
    // violation, its alternatives are not.
    size_t pick = i;
    for (size_t j = i + 1; j < raw.size(); ++j) {
      // A shorter path means the scan has left the value of entry i, and a combinator further on
      // would concern a parent.
      if (raw[j].keys.size() < raw[i].keys.size()) break;
      if (raw[j].keys == raw[i].keys && raw[j].kw && is_combinator(raw[j].kw->keyword)) {
        // Say entries 0 and 1 are type errors at A.V and entry 2 is the anyOf at A.V. Starting
        // from 0, pick becomes 2, all three are marked, and one violation with the keyword "anyOf"
        // comes out.
        for (size_t k = i; k <= j; ++k) used[k] = true;
        pick = j;
        break;
      }
    }
    // Errors found deeper inside the picked combinator's alternatives are
    // not violations of their own.
    if (pick != i) {
      for (size_t k = i; k < pick; ++k) used[k] = true;
    }
    const Raw& r = raw[pick];
    SchemaViolation v;
    v.keys = r.keys;
    for (size_t k = 0; k < r.keys.size(); ++k) {
      if (k) v.path += '.';
      v.path += r.keys[k];
    }
    // Read from doc and not from plain, whose objects are sorted by key, so a failing object keeps
    // its own key order.
    v.value = value_at(doc, r.keys);
    v.value_type = value_type_name(v.value);
    v.keyword = r.kw ? std::string(r.kw->keyword) : "unknown";
    // "data.<path> <check>", root prefix "data." removed; at the root "data"
    // goes, so the message starts with a blank.
    v.message = v.path.empty() ? " " + r.description : v.path + " " + r.description;
    out.push_back(std::move(v));
    // Stops after the first grouped violation, not after the first raw error. The validation
    // itself has already run in full, so this saves only the translation.
    if (first_only) break;
  }
  return out;
}

namespace {
// std::regex compiles through ctype<char>::narrow, whose cache libstdc++
// fills lazily on first use of each character; filling it once here keeps
// concurrent validations (pattern properties compile regexes) from writing it.
void fill_narrow_cache() {
  // Guards against a second fill: a validator built later must not write the cache while other
  // threads already validate with an earlier one.
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& ct = std::use_facet<std::ctype<char>>(std::locale());
    // Covers each of the 256 char values; the cast turns 128 and above into negative values where
    // char is signed.
    for (int c = 0; c < 256; ++c) (void)ct.narrow(static_cast<char>(c), '\0');
  });
}
}  // namespace

JsonSchemaValidator::JsonSchemaValidator(const fs::path& schema_dir) : impl_(std::make_unique<Impl>()) {
  fill_narrow_cache();
  // Added whether or not the directory exists. If it is missing and selected, the listing in load
  // throws.
  impl_->versions.emplace_back(kCurrent);
  // One of the four letters, then three groups of digits separated by dots: "R5.0.0" matches,
  // "X1.0.0" does not. The digit groups may be empty.
  static const std::regex version_re(R"(^[ABER][0-9]*\.[0-9]*\.[0-9]*$)");
  std::error_code ec;
  std::vector<std::string> found;
  for (fs::directory_iterator it(schema_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    const std::string name = it->path().filename().string();
    if (std::regex_match(name, version_re)) found.push_back(name);
  }
  if (ec) throw std::runtime_error("cannot list schema directory " + schema_dir.string() + ": " + ec.message());
  std::sort(found.begin(), found.end());
  impl_->versions.insert(impl_->versions.end(), found.begin(), found.end());
  // The list holds at least "current", so dereferencing the result is valid. Lower-case "c" sorts
  // after the capitals A, B, E and R, so "current" wins over each version name the pattern admits.
  impl_->selected = *std::max_element(impl_->versions.begin(), impl_->versions.end(),
                                      [](const std::string& a, const std::string& b) {
                                        return natural_sort_key(a) < natural_sort_key(b);
                                      });
  impl_->dir = schema_dir / impl_->selected;
  impl_->load();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
JsonSchemaValidator::~JsonSchemaValidator() = default;

std::pair<bool, ojson> JsonSchemaValidator::validate(std::string_view collection, const ojson& doc,
                                                     std::string_view version) const {
  const valijson::Schema* schema = impl_->find(collection, version);
  if (!schema) {
    // Reported once at start-up (report_missing_validators); here it would
    // repeat on every read.
    schema_logger().logf(common::logging::Level::Debug, "Validator does not exist for collection {}. Validation not performed.",
                  collection);
    return {true, ojson::object()};
  }
  auto v = impl_->run(*schema, doc, true);
  if (v.empty()) return {true, ojson::object()};
  return {false, violation_details(collection, doc, v.front())};
}

std::optional<SchemaViolation> JsonSchemaValidator::first_violation(std::string_view collection, const ojson& doc,
                                                                    std::string_view version) const {
  const valijson::Schema* schema = impl_->find(collection, version);
  // The same answer as for a valid document; has_validator tells the two cases apart.
  if (!schema) return std::nullopt;
  auto v = impl_->run(*schema, doc, true);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

std::vector<SchemaViolation> JsonSchemaValidator::violations(std::string_view collection, const ojson& doc,
                                                             std::string_view version) const {
  const valijson::Schema* schema = impl_->find(collection, version);
  if (!schema) return {};
  return impl_->run(*schema, doc, false);
}

// Works on the violations found at the start, one repair entry for each. If N is 30 with a maximum
// of 10 and the state holds 7, N becomes 7 and its neighbours keep their values. A valid document,
// or one without a validator, returns at once with both flags still true.
SchemaRepairOutcome JsonSchemaValidator::repair(std::string_view collection, ojson& doc, const ojson* state,
                                                const ojson& app_default) const {
  SchemaRepairOutcome out;
  auto found = violations(collection, doc);
  if (found.empty()) return out;
  out.valid_before = false;
  for (auto& v : found) {
    SchemaRepair r;
    r.violation = v;
    const std::vector<std::string>& keys = v.keys;
    // The root is never replaced: that would discard the document.
    if (!keys.empty() && holds_path(doc, keys)) {
      // A state that holds the path decides alone: the default is not tried, even if the state's
      // value breaks the schema as well.
      if (state && holds_path(*state, keys)) {
        // The source stays None when the value could not be set, so repaired() reports only values
        // that were written.
        if (set_value_in_dict(doc, keys, value_at(*state, keys))) r.source = RepairSource::State;
      } else if (holds_path(app_default, keys)) {
        if (set_value_in_dict(doc, keys, value_at(app_default, keys))) r.source = RepairSource::Default;
      }
    }
    out.repairs.push_back(std::move(r));
  }
  // A replacement can fail too, for example a default of 40 against a maximum of 10, so success is
  // judged by a new validation and not by the repairs made.
  out.remaining = violations(collection, doc);
  out.valid_after = out.remaining.empty();
  return out;
}

bool JsonSchemaValidator::has_validator(std::string_view collection, std::string_view version) const {
  return impl_->find(collection, version) != nullptr;
}

std::vector<std::string> JsonSchemaValidator::report_missing_validators(const std::vector<std::string>& expected) const {
  std::vector<std::string> missing;
  for (const auto& c : expected) {
    if (has_validator(c)) continue;
    // A warning here, while validate logs the same text at debug level, so routine reads do not
    // fill the log.
    schema_logger().logf(common::logging::Level::Warning,
                  "Validator does not exist for collection {}. Validation not performed.", c);
    missing.push_back(c);
  }
  return missing;
}

const std::vector<std::string>& JsonSchemaValidator::known_versions() const { return impl_->versions; }
const std::string& JsonSchemaValidator::selected_version() const { return impl_->selected; }

std::vector<std::string> JsonSchemaValidator::titles() const {
  std::vector<std::string> t;
  // The map is ordered, so the titles come out sorted.
  for (const auto& [k, v] : impl_->schemas) t.push_back(k);
  return t;
}

}  // namespace veltrin
