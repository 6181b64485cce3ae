/*
 * Pins down the document routines with tables of JSON texts that are parsed and compared as whole
 * values. Because the documents are ordered_json, equality covers the order of members as well as
 * their content. Rows that change a document work on a fresh one, so no row depends on an earlier
 * one.
 */
#include "veltrin/utils/dict.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

// merge_lists decides whether [1, 2] and [3] give [3] or [1, 2, 3]. A plain value does not
// displace a document, so 5 over {"x": 1} leaves {"x": 1}, while a document does displace a plain
// value.
TEST(Merge, DocumentsMergeListsAndScalarsAreReplaced) {
  struct Case {
    const char* a;
    const char* b;
    bool merge_lists;
    const char* want;
  } cases[] = {
      {R"({"a": {"b": 1, "c": 2}})", R"({"a": {"b": 3}, "d": 4})", false, R"({"a": {"b": 3, "c": 2}, "d": 4})"},
      {R"({"l": [1, 2]})", R"({"l": [3]})", false, R"({"l": [3]})"},
      {R"({"l": [1, 2]})", R"({"l": [3]})", true, R"({"l": [1, 2, 3]})"},
      {R"([1])", R"(2)", true, R"([1, 2])"},
      {R"({"a": {"x": 1}})", R"({"a": 5})", false, R"({"a": {"x": 1}})"},
      {R"({"a": 5})", R"({"a": {"x": 1}})", false, R"({"a": {"x": 1}})"},
      {R"(7)", R"({"k": 1})", false, R"({"k": 1})"},
  };
  for (const auto& c : cases) {
    json a = json::parse(c.a);
    json& r = merge(a, json::parse(c.b), c.merge_lists);
    EXPECT_EQ(&r, &a) << "merged in place";
    EXPECT_EQ(a, json::parse(c.want)) << c.a << " + " << c.b;
  }
}

// A changed key is reported as a pair, old value first. The split goes no deeper than the top
// level, so the pair under "mod" holds both whole documents.
TEST(DictCompare, SplitsTopLevelKeys) {
  DictDiff d = dict_compare(json::parse(R"({"same": {"x": 1}, "mod": {"x": 1}, "gone": true})"),
                            json::parse(R"({"same": {"x": 1}, "mod": {"x": 2}, "new": "n"})"));
  EXPECT_EQ(d.added, json::parse(R"({"new": "n"})"));
  EXPECT_EQ(d.removed, json::parse(R"({"gone": true})"));
  EXPECT_EQ(d.same, json::parse(R"({"same": {"x": 1}})"));
  EXPECT_EQ(d.modified, json::parse(R"({"mod": [{"x": 1}, {"x": 2}]})"));
}

// Null stands for a missing key and also for a step into a plain value or a list: "0" is not an
// index here, unlike in set_value_in_dict. An empty path gives the whole document.
TEST(LookupIndices, WalksDocumentsAndYieldsNullOtherwise) {
  json doc = json::parse(R"({"a": {"b": {"c": 3}, "s": "text", "l": [1]}})");
  struct Case {
    std::vector<std::string> keys;
    json want;
  } cases[] = {
      {{"a", "b", "c"}, 3},
      {{"a", "b"}, json::parse(R"({"c": 3})")},
      {{}, doc},
      {{"missing"}, nullptr},
      {{"a", "s", "x"}, nullptr},  // a middle level that is not a document
      {{"a", "l", "0"}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_indices_value_in_dict(doc, c.keys), c.want) << c.want.dump();
  EXPECT_EQ(lookup_indices_value_in_dict(json(5), {"a"}), json(5));
  EXPECT_EQ(lookup_indices_value_in_dict(json::array({1}), {"a"}), json::array({1}));
}

// A null want means the document must still equal base. Index "2" fails because the list has two
// elements, and the empty path reports true without storing the 9.
TEST(SetValue, StoresOnlyAtAnExistingPath) {
  const json base = json::parse(R"({"a": {"b": 1, "l": [{"x": 1}, 2]}, "top": 0})");
  struct Case {
    std::vector<std::string> keys;
    bool ok;
    const char* want;
  } cases[] = {
      {{"a", "b"}, true, R"({"a": {"b": 9, "l": [{"x": 1}, 2]}, "top": 0})"},
      {{"a"}, true, R"({"a": 9, "top": 0})"},
      {{"a", "l", "0", "x"}, true, R"({"a": {"b": 1, "l": [{"x": 9}, 2]}, "top": 0})"},
      {{"a", "l", "1"}, true, R"({"a": {"b": 1, "l": [{"x": 1}, 9]}, "top": 0})"},
      {{"a", "missing"}, false, nullptr},
      {{"a", "l", "2"}, false, nullptr},
      {{"a", "l", "x"}, false, nullptr},
      // Through a plain value: nothing is stored anywhere, "top" included.
      {{"a", "b", "top"}, false, nullptr},
      {{"top", "top"}, false, nullptr},
      {{}, true, nullptr},
  };
  for (const auto& c : cases) {
    json doc = base;
    EXPECT_EQ(set_value_in_dict(doc, c.keys, 9), c.ok) << c.keys.size();
    EXPECT_EQ(doc, c.want ? json::parse(c.want) : base) << doc.dump();
  }
  json scalar = "text";
  EXPECT_TRUE(set_value_in_dict(scalar, {"a"}, 9));
  EXPECT_EQ(scalar, "text");
}

// Only keys of nested documents count: a dot in a string value such as "x.y", or in a key inside a
// list, is not reported.
TEST(DottedKeys, DetectedAtAnyDepthOfDocuments) {
  EXPECT_FALSE(dotted_keys_present(json::parse(R"({"a": {"b": "x.y"}, "l": [{"c.d": 1}]})")));
  EXPECT_TRUE(dotted_keys_present(json::parse(R"({"a.b": 1})")));
  EXPECT_TRUE(dotted_keys_present(json::parse(R"({"a": {"b": {"c.d": 1}}})")));
  EXPECT_FALSE(dotted_keys_present(json("a.b")));
}

// Members come out in order of first appearance: "a.b" before "a" yields b then c, the other way
// round c then b. In the last row the 5 gives way to a document.
TEST(DottedKeys, ConvertedIntoNestedDocuments) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a.b": 1})", R"({"a": {"b": 1}})"},
      {R"({"a": {"c": 2}, "a.b": 1})", R"({"a": {"c": 2, "b": 1}})"},
      {R"({"a.b": 1, "a": {"c": 2}})", R"({"a": {"b": 1, "c": 2}})"},
      {R"({"a.b.c": 1, "a.b.d": 2})", R"({"a": {"b": {"c": 1, "d": 2}}})"},
      {R"({"s": {"x.y": {"p.q": 3}}, "l": [{"k.v": 1}]})", R"({"s": {"x": {"y": {"p": {"q": 3}}}}, "l": [{"k.v": 1}]})"},
      {R"({"a": 5, "a.b": 1})", R"({"a": {"b": 1}})"},
  };
  for (const auto& c : cases) {
    json in = json::parse(c.in);
    const json before = in;
    EXPECT_EQ(convert_dotted_keys(in), json::parse(c.want)) << c.in;
    EXPECT_EQ(in, before) << "the input is left alone";
  }
}

}  // namespace
}  // namespace veltrin
