#pragma once
// JSON-schema validation of configuration documents read from MongoDB: one
// compiled schema per collection (the schema's "title"), loaded from the
// "current" sub-directory of the schema directory. Type checks are draft-4
// (3.0 is not an integer, a boolean is not a number) and "required" is never
// enforced, so a document with missing keys passes.
//
// JsonSchemaValidator: immutable after construction; validate and repair may
// be called from any thread without a lock.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrin {

// Collections whose documents the controller validates. "SRV-CFG" service
// templates are applied as written and never validated.
inline constexpr std::string_view kValidatedCollections[] = {
    "CNTL-CFG",   "OLT-CFG",        "ONU-CFG",       "SWI-CFG",       "SLA-CFG",
    "CASC-CFG",   "DS-MAP-CFG",     "CNTL-ALARM-CFG", "OLT-ALARM-CFG", "ONU-ALARM-CFG",
};

// One failing value. Immutable after construction.
struct SchemaViolation {
  std::string path;               // dotted from the document root; empty for the root
  std::vector<std::string> keys;  // the path as keys; list positions as decimal text
  nlohmann::ordered_json value;   // the failing value
  std::string value_type;         // "array", "boolean", "integer", "object", "number", "string", "null", "unknown"
  std::string keyword;            // the schema keyword that failed ("type", "enum", "maximum", ...)
  std::string message;            // the check's message, root prefix removed
};

// The "details" document of a failed validation: "level", "message",
// "collection", "id", "path", "bad value", "bad value type", "validator".
nlohmann::ordered_json violation_details(std::string_view collection, const nlohmann::ordered_json& doc,
                                         const SchemaViolation& v);

// Where the value at a repaired path came from.
enum class RepairSource {
  None,     // neither the state nor the default holds the path: the bad value stayed
  State,    // the value in force, from the device's state
  Default,  // the application default's
};

// One repair of a violation. Immutable after construction.
struct SchemaRepair {
  SchemaViolation violation;
  RepairSource source = RepairSource::None;
  bool repaired() const { return source != RepairSource::None; }
};

// Outcome of repair. Immutable after construction.
struct SchemaRepairOutcome {
  bool valid_before = true;
  bool valid_after = true;  // the repaired document passes
  std::vector<SchemaRepair> repairs;
  // Every violation left after the repair.
  std::vector<SchemaViolation> remaining;
};

// A piece of natural_sort_key: a run of digits as its number, or a run of
// other characters.
using NaturalPiece = std::variant<unsigned long long, std::string>;
std::vector<NaturalPiece> natural_sort_key(std::string_view text);

class JsonSchemaValidator {
 public:
  // Loads the schemas of the selected version under schema_dir. A schema that
  // cannot be read or compiled is skipped with an ERROR; the others load.
  // Throws std::runtime_error when the directory or the selected version
  // directory cannot be listed.
  explicit JsonSchemaValidator(const std::filesystem::path& schema_dir);
  ~JsonSchemaValidator();
  JsonSchemaValidator(const JsonSchemaValidator&) = delete;
  JsonSchemaValidator& operator=(const JsonSchemaValidator&) = delete;

  // (valid, details). Details are empty when the document is valid or when the
  // collection has no validator (which counts as valid).
  std::pair<bool, nlohmann::ordered_json> validate(std::string_view collection, const nlohmann::ordered_json& doc,
                                                   std::string_view version = "current") const;

  // The first violation, nullopt when valid or without a validator.
  std::optional<SchemaViolation> first_violation(std::string_view collection, const nlohmann::ordered_json& doc,
                                                 std::string_view version = "current") const;
  // Every violation in the order found; a check that only failed because a
  // value below it failed is left out.
  std::vector<SchemaViolation> violations(std::string_view collection, const nlohmann::ordered_json& doc,
                                          std::string_view version = "current") const;

  // Replaces every failing value of doc at its own path only (the failing
  // list entry, else the failing key; never the section that holds it, nor
  // the root): with the value state holds at that path when it holds one,
  // else with app_default's; a path neither holds keeps its bad value. Then
  // validates again. state may be null.
  SchemaRepairOutcome repair(std::string_view collection, nlohmann::ordered_json& doc,
                             const nlohmann::ordered_json* state, const nlohmann::ordered_json& app_default) const;

  bool has_validator(std::string_view collection, std::string_view version = "current") const;
  // Collections of `expected` without a validator, each logged once as a
  // WARNING. Start-up calls it once with kValidatedCollections.
  std::vector<std::string> report_missing_validators(const std::vector<std::string>& expected) const;

  const std::vector<std::string>& known_versions() const;
  const std::string& selected_version() const;
  // Titles of the compiled schemas of the selected version.
  std::vector<std::string> titles() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin
