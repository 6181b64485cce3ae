/*
 * Checks the format parser by rendering its result as short text and comparing that with the
 * expected shape. show() serves the table of accepted texts, a second list holds texts that must
 * fail, a third test runs the parser over the dictionary's own formats, and the last one checks
 * the mapping from type codes to wire types. The loops print the offending text with a failure.
 */
#include "wuro/lib/paxu/paxu_format.h"

#include <gtest/gtest.h>

#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu {
namespace {

// A compact rendering of a parsed form: T, [form], {name:form,...}.
std::string show(const PaxuFormat& f) {
  switch (f.kind) {
    case PaxuFormat::Kind::None: return "none";
    case PaxuFormat::Kind::Simple: return f.type;
    // The parser gives a List exactly one element, which makes front() valid here.
    case PaxuFormat::Kind::List: return "[" + show(f.element.front()) + "]";
    case PaxuFormat::Kind::Record: {
      std::string s = "{";
      for (std::size_t i = 0; i < f.fields.size(); ++i)
        s += (i ? "," : "") + f.fields[i].name + ":" + show(f.fields[i].form);
      return s + "}";
    }
  }
  return "?";
}

TEST(PaxuFormatParse, Shapes) {
  struct Case {
    const char* format;
    const char* shape;
  };
  const Case cases[] = {
      {"", "none"},
      {"-{UI}", "UI"},
      {"-{MAC}+", "[MAC]"},
      {"expires_in-{UI},force-{EN}", "{expires_in:UI,force:EN}"},
      {"nW100-{UI}, decidBm-{SI}", "{nW100:UI,decidBm:SI}"},
      {"-{key-{OA},value-{OA}}+", "[{key:OA,value:OA}]"},
      {"current-{EN},previous-{-{EN}+},current_details-{CA},previous_details-{-{CA}+}",
       "{current:EN,previous:[EN],current_details:CA,previous_details:[CA]}"},
      {"n_val-{UI}, corners-{{tc-{SI}, vcc-{UI}, c_val-{UI}}+}", "{n_val:UI,corners:[{tc:SI,vcc:UI,c_val:UI}]}"},
      {"-{-{-{-{-{UI}+}+}+}+}", "[[[[UI]]]]"},
      {"-{Priority Offset-{UI}+}", "{Priority Offset:[UI]}"},
      {"missed-{-{UI}+}, late-{UI}, unexpected-{UI}", "{missed:[UI],late:UI,unexpected:UI}"},
      {"-{Source-{OC}, TagMatchList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPop-{UI}, TagOpSetList-{-{Tpid-{UI},Vid-{UI}}+}, "
       "TagOpPushList-{-{Tpid-{UI},Vid-{UI}}+}}+",
       "[{Source:OC,TagMatchList:[{Tpid:UI,Vid:UI}],TagOpPop:UI,TagOpSetList:[{Tpid:UI,Vid:UI}],"
       "TagOpPushList:[{Tpid:UI,Vid:UI}]}]"},
      {"object-{OC}, stat-{VD}", "{object:OC,stat:VD}"},
  };
  for (const auto& c : cases) {
    auto f = parse_paxu_format(c.format);
    // ASSERT rather than EXPECT, because the next line dereferences f.
    ASSERT_TRUE(f.has_value()) << c.format;
    EXPECT_EQ(show(*f), c.shape) << c.format;
  }
}

TEST(PaxuFormatParse, MalformedTextsAreRefused) {
  // The cases fail in different places: "UI" has no "-{" for record() to find, "-{}" has no
  // content, and "-{UI}++" leaves a '+' after the complete form.
  for (auto bad : {"-{UI", "-{XX}", "UI", "-{UI}}", "-{UI}++", "a-{UI},", "-{a-{UI}", "-{}", "{a-{UI}}+", "a-{UI} b"})
    EXPECT_FALSE(parse_paxu_format(bad).has_value()) << bad;
}

TEST(PaxuFormatParse, EveryDictionaryFormatParses) {
  std::size_t parsed = 0;
  for (const auto& b : paxu_attribute_dict.branches())
    for (const auto& a : b)
      if (!a.attr.empty()) {
        auto f = parse_paxu_format(a.attr);
        EXPECT_TRUE(f.has_value()) << b.name() << " " << a.name << ": " << a.attr;
        // A failed parse trips this check too, since it is mapped to None.
        EXPECT_NE(f ? f->kind : PaxuFormat::Kind::None, PaxuFormat::Kind::None);
        parsed += f.has_value();
      }
  // The fixed count catches a walk that visits too few attributes, which the checks inside the
  // loop would let pass; it must change whenever the dictionary gains or loses a formatted
  // attribute.
  EXPECT_EQ(parsed, 365u);
}

TEST(PaxuFormatParse, TypeCodes) {
  EXPECT_EQ(ec_type_of_format_type("EN"), EcType::UI);
  EXPECT_EQ(ec_type_of_format_type("UI"), EcType::UI);
  EXPECT_EQ(ec_type_of_format_type("VD"), EcType::VD);
  EXPECT_EQ(ec_type_of_format_type("XX"), std::nullopt);
}

}  // namespace
}  // namespace wuro::paxu
