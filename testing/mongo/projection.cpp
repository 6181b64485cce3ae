#include "testing/mongo/projection.h"

#include <fmt/format.h>

#include "testing/mongo/errors.h"

namespace testkit::mongo {

Projection::Projection(const Document& spec) {
  bool have_mode = false;
  bool id_excluded = false;
  bool id_included = false;
  for (const auto& f : spec.fields) {
    const Value& v = f.value;
    if (!(v.is_number() || v.type == BsonType::Bool)) {
      fail(code::NotImplemented,
           fmt::format("projection of '{}' with {} is not supported by the test server", f.name, to_text(v)));
    }
    if (f.name.empty()) fail(code::BadValue, "Projection cannot have an empty field name");
    if (f.name.find('$') != std::string::npos)
      fail(code::NotImplemented, fmt::format("positional projection '{}' is not supported by the test server", f.name));
    bool inc = v.truthy();
    if (f.name == "_id") {
      (inc ? id_included : id_excluded) = true;
      continue;
    }
    if (have_mode && inc != inclusion_) {
      fail(inclusion_ ? 31254 : 31253,
           fmt::format("Cannot do {} on field {} in {} projection", inc ? "inclusion" : "exclusion", f.name,
                       inclusion_ ? "inclusion" : "exclusion"));
    }
    have_mode = true;
    inclusion_ = inc;
    Path p = split_path(f.name);
    Node* n = &root_;
    for (size_t k = 0; k < p.size(); ++k) {
      if (p[k].empty()) fail(code::BadValue, fmt::format("Invalid projection path '{}'", f.name));
      if (n->leaf) fail(31250, fmt::format("Path collision at {}", f.name));
      n = &n->kids[p[k]];
    }
    if (n->leaf || !n->kids.empty()) fail(31250, fmt::format("Path collision at {}", f.name));
    n->leaf = true;
  }
  if (!have_mode) inclusion_ = id_included;  // only _id given
  if (inclusion_) {
    if (!id_excluded) root_.kids["_id"].leaf = true;
    active_ = true;
  } else {
    if (id_excluded) root_.kids["_id"].leaf = true;
    active_ = !root_.kids.empty();
  }
}

Document Projection::apply(const Document& doc) const {
  if (!active_) return doc;
  return inclusion_ ? include(doc, root_) : exclude(doc, root_);
}

Document Projection::include(const Document& doc, const Node& n) const {
  Document out;
  for (const auto& f : doc.fields) {
    auto it = n.kids.find(f.name);
    if (it == n.kids.end()) continue;
    const Node& kid = it->second;
    if (kid.leaf) {
      out.fields.push_back(f);
    } else if (f.value.is_doc()) {
      out.fields.push_back(Field{f.name, Value::document(include(f.value.doc, kid))});
    } else if (f.value.is_array()) {
      out.fields.push_back(Field{f.name, include_array(f.value, kid)});
    }
  }
  return out;
}

Value Projection::include_array(const Value& arr, const Node& n) const {
  Value out = Value::array({});
  for (const auto& e : arr.arr) {
    if (e.is_doc())
      out.arr.push_back(Value::document(include(e.doc, n)));
    else if (e.is_array())
      out.arr.push_back(include_array(e, n));
  }
  return out;
}

Document Projection::exclude(const Document& doc, const Node& n) const {
  Document out;
  for (const auto& f : doc.fields) {
    auto it = n.kids.find(f.name);
    if (it == n.kids.end()) {
      out.fields.push_back(f);
      continue;
    }
    const Node& kid = it->second;
    if (kid.leaf) continue;
    if (f.value.is_doc())
      out.fields.push_back(Field{f.name, Value::document(exclude(f.value.doc, kid))});
    else if (f.value.is_array())
      out.fields.push_back(Field{f.name, exclude_array(f.value, kid)});
    else
      out.fields.push_back(f);
  }
  return out;
}

Value Projection::exclude_array(const Value& arr, const Node& n) const {
  Value out = Value::array({});
  for (const auto& e : arr.arr) {
    if (e.is_doc())
      out.arr.push_back(Value::document(exclude(e.doc, n)));
    else if (e.is_array())
      out.arr.push_back(exclude_array(e, n));
    else
      out.arr.push_back(e);
  }
  return out;
}

SortSpec::SortSpec(const Document& spec) {
  for (const auto& f : spec.fields) {
    const Value& v = f.value;
    if (v.is_doc()) fail(code::NotImplemented, fmt::format("$meta sort on '{}' is not supported by the test server", f.name));
    if (!v.is_number() || (v.as_number() != 1 && v.as_number() != -1))
      fail(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    if (f.name.empty()) fail(15976, "$sort key must not be empty");
    keys_.push_back(Key{split_path(f.name), v.as_number() > 0 ? 1 : -1});
  }
}

std::vector<Value> SortSpec::key_of(const Document& doc) const {
  std::vector<Value> out;
  out.reserve(keys_.size());
  for (const auto& k : keys_) {
    const Value* best = nullptr;
    bool saw_missing = false;
    walk_path(doc, k.path, LeafArrays::ElementsOnly, [&](const Value* v) {
      if (!v) {
        saw_missing = true;
        return false;
      }
      if (!best || (k.dir > 0 ? compare_values(*v, *best) < 0 : compare_values(*v, *best) > 0)) best = v;
      return false;
    });
    // Missing counts as null, which competes with the values that were found.
    Value key = best ? *best : Value::null();
    if (best && saw_missing) {
      Value null = Value::null();
      if (k.dir > 0 ? compare_values(null, key) < 0 : compare_values(null, key) > 0) key = null;
    }
    out.push_back(std::move(key));
  }
  return out;
}

int SortSpec::compare(const std::vector<Value>& a, const std::vector<Value>& b) const {
  for (size_t k = 0; k < keys_.size() && k < a.size() && k < b.size(); ++k) {
    int c = compare_values(a[k], b[k]);
    if (c != 0) return keys_[k].dir > 0 ? c : -c;
  }
  return 0;
}

}  // namespace testkit::mongo
