#pragma once
// Aggregation pipelines over decoded documents: $match (with $expr),
// $project, $addFields/$set, $unset, $unwind, $lookup (localField and
// foreignField, let and pipeline, or both), $group ($sum, $first, $push),
// $sort, $skip, $limit, $count, $replaceRoot/$replaceWith. Other stages are
// refused when the pipeline is parsed.

#include <memory>
#include <string>
#include <vector>

#include "testing/mongo/expression.h"
#include "testing/mongo/value.h"

namespace testkit::mongo {

class Store;

// What stages that read other collections need. Store::mu must be held for
// the whole run. Owner thread only.
struct PipelineEnv {
  Store& store;
  const std::string& db;
};

// One compiled stage. Immutable after construction: any thread.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual void apply(std::vector<Document>& docs, const PipelineEnv& env, const Vars& outer) const = 0;
};

enum class PipelineKind {
  Collection,    // aggregate on a collection, or a $lookup sub-pipeline
  ChangeStream,  // the stages after $changeStream: only those that act on one event
};

// Immutable after construction: any thread.
class Pipeline {
 public:
  Pipeline() = default;
  // Throws CmdError for a malformed stage, a stage not allowed in `kind`, or
  // one this server lacks.
  Pipeline(const std::vector<Value>& stages, PipelineKind kind);
  Pipeline(Pipeline&&) noexcept;
  Pipeline& operator=(Pipeline&&) noexcept;
  ~Pipeline();

  bool empty() const { return stages_.empty(); }
  // `outer` carries the variables of an enclosing $lookup; its root is unused.
  std::vector<Document> run(std::vector<Document> docs, const PipelineEnv& env, const Vars& outer = {}) const;

 private:
  std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace testkit::mongo
