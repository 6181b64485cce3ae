/*
 * Small JSON texts drive the lookup helpers through hits, missing keys and values of the wrong
 * type, each row paired with the expected text. Address checks show that member and section hand
 * out references into the document. The section tests also compare the whole document, since one
 * helper creates what is missing and the other must not.
 */
#include "common/dict_utils.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using json = nlohmann::ordered_json;

TEST(Member, NullUnlessAnObjectHoldsTheKey) {
  struct Case {
    const char* doc;
    const char* want;  // "null" for the shared null
  } cases[] = {
      {R"(null)", "null"},      {R"([1, 2])", "null"},     {R"(7)", "null"},
      {R"({})", "null"},        {R"({"b": 1})", "null"},   {R"({"k": false})", "false"},
      {R"({"k": 0})", "0"},     {R"({"k": null})", "null"}, {R"({"k": {"x": [1]}})", R"({"x": [1]})"},
  };
  for (const auto& c : cases) {
    const json doc = json::parse(c.doc);
    // A missing key and a stored null give the same result, while the false and 0 rows check that
    // a falsy value is not taken for a miss.
    EXPECT_EQ(member(doc, "k"), json::parse(c.want)) << c.doc;
  }
  const json doc = {{"k", {{"x", 1}}}};
  EXPECT_EQ(&member(doc, "k"), &doc["k"]) << "a reference into the document, not a copy";
}

TEST(Member, TwoLevelsNullWhenEitherIsMissingOrNoObject) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"(null)", "null"},
      {R"({"CNTL": 5})", "null"},
      {R"({"CNTL": [{"Pause": true}]})", "null"},
      {R"({"CNTL": {}})", "null"},
      {R"({"Pause": true})", "null"},
      {R"({"CNTL": {"Pause": true}})", "true"},
  };
  // member returns a reference into the temporary document, which lives just long enough because
  // the comparison is in the same expression.
  for (const auto& c : cases) EXPECT_EQ(member(json::parse(c.doc), "CNTL", "Pause"), json::parse(c.want)) << c.doc;
}

TEST(Section, MakesTheDocumentAndTheSectionTablesAndKeepsWhatIsThere) {
  struct Case {
    const char* doc;
    const char* want;  // the whole document afterwards
  } cases[] = {
      {R"(null)", R"({"CNTL": {}})"},
      {R"([1])", R"({"CNTL": {}})"},
      {R"({"a": 1})", R"({"a": 1, "CNTL": {}})"},
      {R"({"CNTL": 5, "a": 1})", R"({"CNTL": {}, "a": 1})"},
      {R"({"CNTL": null})", R"({"CNTL": {}})"},
      {R"({"CNTL": {"Pause": true}})", R"({"CNTL": {"Pause": true}})"},
  };
  for (const auto& c : cases) {
    json doc = json::parse(c.doc);
    json& s = section(doc, "CNTL");
    // Objects compare in member order, so the row with CNTL ahead of a also checks that section
    // replaces the value where it stands.
    EXPECT_EQ(doc, json::parse(c.want)) << c.doc;
    EXPECT_EQ(&s, &doc["CNTL"]) << c.doc;
  }
}

TEST(SectionOrEmpty, ReadsWithoutChangingTheDocument) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"(null)", R"({})"},      {R"({})", R"({})"},
      {R"({"OLTs": 5})", R"({})"}, {R"({"OLTs": ["a"]})", R"({})"},
      {R"({"OLTs": {"Excluded": ["a"]}})", R"({"Excluded": ["a"]})"},
  };
  for (const auto& c : cases) {
    const json doc = json::parse(c.doc);
    // The first four rows yield the shared empty table; the last yields a reference into doc.
    const json& s = section_or_empty(doc, "OLTs");
    EXPECT_TRUE(s.is_object()) << c.doc << ": an empty table, never null, for readers that call find()";
    EXPECT_EQ(s, json::parse(c.want)) << c.doc;
    EXPECT_EQ(doc, json::parse(c.doc)) << "unchanged";
  }
}

}  // namespace
}  // namespace common
