/*
 * Tests the reader on hand-written hex and on values built with the ec helpers. The first test
 * covers well-formed input from single numbers to nested records, the second checks the kind of
 * each error and often its offset, and the third drives nesting past the limit. The two ecr_
 * helpers glue buffers together and make patterned data for the long containers.
 */
#include "testing/emulator/paxu_ec_reader.h"

#include <gtest/gtest.h>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu::paxu {
namespace {

Bytes ecr_join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The pattern repeats after 256 bytes, not 128, so neighbouring pieces differ and a piece read
// twice or swapped with the next one shows up.
Bytes ecr_counting(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

TEST(PaxuEcReader, ReadsTheDocumentedForms) {
  // "Decoding a sequence of two unsigned children from 01 07 80 gives 7 and null".
  EcReader r(from_hex("01 07 80"));
  EXPECT_EQ(r.next_uint(), 7u);
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty);
  EXPECT_TRUE(r.finish());

  // Widths 1, 2, 4, 8 and signed values.
  EcReader n(from_hex("02 01 00  04 00 01 00 00  08 00 00 00 01 00 00 00 00  01 ff  02 ff 80"));
  EXPECT_EQ(n.next_uint(), 256u);
  EXPECT_EQ(n.next_uint(), 65536u);
  EXPECT_EQ(n.next_uint(), 1ull << 32);
  // 01 ff and 02 ff 80 check that the sign is extended from the width sent, not from a fixed one.
  EXPECT_EQ(n.next_int(), -1);
  EXPECT_EQ(n.next_int(), -128);
  EXPECT_TRUE(n.finish());

  // Long ECs of 300, 256 and 128 bytes join their pieces.
  for (size_t size : {300u, 256u, 128u, 127u, 16384u + 5u}) {
    // 16389 bytes take 129 pieces. The first has 128 to follow, capped to 127, and the second has
    // 127, so this size reaches the repeated count that next() allows. 256 and 128 end in a full
    // piece, whose length byte is 00.
    EcReader l(ec::octets(ecr_counting(size)));
    auto item = l.next();
    ASSERT_TRUE(item) << size << ": " << ec_error_name(l.error());
    EXPECT_EQ(item->data, ecr_counting(size)) << size;
    EXPECT_EQ(item->pieces, (size + 127) / 128) << size;
    EXPECT_TRUE(l.finish()) << size;
  }

  // Nested records: a table row {OC, VD, code, text} inside a list.
  const Bytes row = ec::sequence({ec::oc(obj::kCorTag, 42), ec::vd(0x07, 0x0003), ec::ui(0x86), ec::text("no")});
  EcReader table(ecr_join({row, row}));
  auto list = table.rest_as_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // rest_as_list() hands out plain items, so the row is reopened by hand, at level 1 as
  // next_record() would have set it.
  EcReader fields((*list)[1].data, 1);
  EXPECT_EQ(fields.next_oc(), (std::pair<uint16_t, uint32_t>{obj::kCorTag, 42}));
  auto vd = fields.next();
  ASSERT_TRUE(vd);
  EXPECT_EQ(to_hex(vd->data), "07 00 03");
  EXPECT_EQ(fields.next_uint(), 0x86u);
  EXPECT_EQ(fields.next_text(), "no");
  EXPECT_TRUE(fields.finish());

  // A lone 0x80 is the empty list.
  EcReader none(from_hex("80"));
  auto empty = none.rest_as_list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(none.finish());

  // A nested record read through next_record.
  EcReader outer(ec::sequence({ec::ui(3), ec::sequence({ec::text("x")})}));
  auto level1 = outer.next_record();
  ASSERT_TRUE(level1);
  EXPECT_EQ(level1->next_uint(), 3u);
  auto level2 = level1->next_record();
  ASSERT_TRUE(level2);
  // The outer reader is at level 0 and each next_record() adds one.
  EXPECT_EQ(level2->depth(), 2);
  EXPECT_EQ(level2->next_text(), "x");
}

// Each malformed input is refused with its kind and offset, and the reader
// stays failed: no later read returns data.
TEST(PaxuEcReader, RefusesMalformedContainers) {
  // A length byte and this piece fill offsets 0 to 128, so the second length byte of a chain sits
  // at 129, the offset expected below for a bad count.
  const Bytes piece(128, 0xAB);
  struct Case {
    const char* what;
    Bytes in;
    EcError want;
    size_t at;
  } cases[] = {
      {"short EC", from_hex("05 01 02"), EcError::Truncated, 0},
      {"second EC short", from_hex("01 01 03 00"), EcError::Truncated, 2},
      {"piece short", ecr_join({from_hex("81"), Bytes(100, 1)}), EcError::Truncated, 0},
      {"chain without its last piece", ecr_join({from_hex("81"), piece}), EcError::Truncated, 0},
      {"count that does not fall", ecr_join({from_hex("82"), piece, from_hex("82"), piece, from_hex("01 00")}),
       EcError::BadCountdown, 129},
      {"chain ends before count 1", ecr_join({from_hex("82"), piece, from_hex("05 01 02 03 04 05")}),
       EcError::BadCountdown, 129},
      {"empty EC inside a chain", ecr_join({from_hex("81"), piece, from_hex("80")}), EcError::BadCountdown, 129},
  };
  for (const auto& c : cases) {
    EcReader r(c.in);
    // Stops at a clean end as well as on an error, so the kind is checked afterwards.
    while (r.next()) {
    }
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << ec_error_name(r.error());
    EXPECT_EQ(r.error_offset(), c.at) << c.what;
    EXPECT_FALSE(r.next()) << c.what;
    EXPECT_FALSE(r.next_uint()) << c.what;
    EXPECT_FALSE(r.finish()) << c.what;
  }

  struct Typed {
    const char* what;
    Bytes in;
    EcError want;
  } typed[] = {
      {"width 3", from_hex("03 01 02 03"), EcError::BadWidth},
      {"empty is no number", from_hex("80"), EcError::WrongKind},
      {"number missing", {}, EcError::Truncated},
  };
  for (const auto& c : typed) {
    EcReader r(c.in);
    EXPECT_FALSE(r.next_uint()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  // The data is 0c 00 11: the branch byte matches an object context, but three bytes are not the
  // eight required.
  EcReader not_oc(ec::vd(0x0C, 0x0011));
  EXPECT_FALSE(not_oc.next_oc());
  EXPECT_EQ(not_oc.error(), EcError::WrongKind);
  EcReader trailing(from_hex("01 05 01"));
  EXPECT_EQ(trailing.next_uint(), 5u);
  // finish() itself records the error; until then the reader had not failed.
  EXPECT_FALSE(trailing.finish()) << "a byte is left";
  EXPECT_EQ(trailing.error(), EcError::Trailing);
  EXPECT_EQ(trailing.error_offset(), 2u);
}

TEST(PaxuEcReader, NestingIsBounded) {
  Bytes v = ec::ui(1);
  // Wraps two levels more than the limit, so the depth check stops the descent before the data
  // runs out.
  for (int i = 0; i < kMaxEcDepth + 2; ++i) v = ec::sequence({v});
  EcReader r(v);
  std::optional<EcReader> cur = r.next_record();
  int levels = 1;
  while (cur) {
    auto deeper = cur->next_record();
    if (!deeper) {
      // levels equals the depth of cur. At 8 the next record would be level 9, which is refused as
      // TooDeep.
      EXPECT_EQ(cur->error(), levels == kMaxEcDepth ? EcError::TooDeep : EcError::WrongKind) << levels;
      break;
    }
    cur = std::move(deeper);
    ++levels;
  }
  EXPECT_EQ(levels, kMaxEcDepth);
  // The walker meets the same limit but treats what lies deeper as a leaf, so it reports no error
  // where next_record() fails.
  const EcWalk w = walk_ecs(v);
  EXPECT_EQ(w.error, EcError::None);
  EXPECT_EQ(w.deepest, kMaxEcDepth);
  // A short EC at the top level is reported, unlike one inside an EC's data.
  EXPECT_EQ(walk_ecs(from_hex("05 01")).error, EcError::Truncated);
}

}  // namespace
}  // namespace testkit::emu::paxu
