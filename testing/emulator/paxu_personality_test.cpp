/*
 * Feeds PAXU frames straight into the emulator and compares the answers byte by byte, together
 * with the values, objects and request records that PaxuPersonality keeps. In the PaxuEmu fixture,
 * request builds and delivers a frame, answers returns the frames sent since the last
 * forget_answers, and olt_frame builds the expected ones. Without a reply delay the answer is out
 * when request returns; with one, a test has to wait for it. Tests of encodings, seed files,
 * releases and the request record need no fixture and build their own objects.
 */
#include "testing/emulator/paxu_personality.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu::paxu {
namespace {

using wire::operator+;

using namespace std::chrono_literals;

// only_answer, olt_frame and several raw frames spell out these two addresses as hex bytes, so a
// change here has to be made there as well.
const char* kPaxuOlt = "02:00:00:00:0a:01";
const char* kPaxuHost = "02:00:00:00:0b:01";

// The PAXU header of a request or answer after the MACs: EtherType, subtype 3,
// flags 0x0050, OAM code 0xFE, OUI 2A EA 15, then the opcode.
Bytes paxu_header(uint8_t opcode) { return from_hex("a8 c8 03 00 50 fe 2a ea 15") + Bytes{opcode}; }

class PaxuEmu : public TappedEmuFixture {
 protected:
  // emu_ belongs to the base class and so exists before this constructor runs. Neither pointer is
  // deleted here, and both are for use only while emu_ lives.
  PaxuEmu() {
    dev_ = &emu_.add_device(kPaxuOlt);
    p_ = &PaxuPersonality::attach(*dev_);
  }

  // A request from the host: MACs, header, body as given.
  void request(uint8_t opcode, const Bytes& body) {
    Bytes f;
    const Mac d = parse_mac(kPaxuOlt), s = parse_mac(kPaxuHost);
    f.insert(f.end(), d.begin(), d.end());
    f.insert(f.end(), s.begin(), s.end());
    Bytes h = paxu_header(opcode);
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), body.begin(), body.end());
    // Short frames are filled with zeros up to 60 bytes. The filling comes after the body's own 00
    // 00 end marker, so it must not be read as more attributes. Tests that need an exact end of
    // frame call emu_.receive themselves.
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
  }

  // The one answer's frame, checked to come from the OLT to the host.
  Bytes only_answer() {
    auto a = answers();
    // An ASSERT cannot be used in a function that returns a value. The failure is noted here and
    // an empty frame goes back, so that a[0] is not read when nothing was sent.
    EXPECT_EQ(a.size(), 1u);
    if (a.empty()) return {};
    EXPECT_EQ(to_hex(Bytes(a[0].begin(), a[0].begin() + 12)), "02 00 00 00 0b 01 02 00 00 00 0a 01");
    return a[0];
  }

  Device* dev_ = nullptr;
  PaxuPersonality* p_ = nullptr;
};

Bytes padded_to(Bytes b, size_t n) {
  // The max keeps a longer input whole; a plain resize to n would cut it.
  b.resize(std::max(b.size(), n), 0);
  return b;
}

// Frame as the OLT sends it to the host: MACs, header, body, padding to 60.
Bytes olt_frame(uint8_t opcode, const Bytes& body) {
  // The MACs take 12 bytes and the header 10, so a body of 38 bytes or more gets no padding.
  return padded_to(from_hex("02 00 00 00 0b 01  02 00 00 00 0a 01") + paxu_header(opcode) + body, 60);
}

// A tag VC with the value 0x2A. An answer has to repeat it in front of the object context, and a
// request without one gets an answer without one.
const Bytes kTag = from_hex("0c 0c 7a 04 00 00 00 2a");
const Bytes kPaxuDevice0 = from_hex("0c 0d ce 04 00 00 00 00");

Bytes bytes_0_to(size_t n) {
  Bytes v(n);
  // The cast wraps at 256, so byte 256 is 0 again and byte 299 is 43. Pieces of 128 that sit next
  // to each other therefore differ, and a swapped or repeated piece shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

Bytes slice(const Bytes& b, size_t from, size_t n) {
  // A frame that is too short becomes a test failure and an empty result here, where building the
  // range anyway would read past the end.
  if (from + n > b.size()) {
    ADD_FAILURE() << "slice past the end";
    return {};
  }
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// A container is a length byte and its data, and 80 stands for an empty one. ui takes the smallest
// of 1, 2, 4 or 8 bytes that fits: 65536 needs three, so it goes out as 00 01 00 00 behind the
// length 4. sequence puts one length in front of all its elements, while record only joins them.
TEST(PaxuEmuEc, ElementContainersMatchTheDocumentedBytes) {
  struct Case {
    const char* what;
    Bytes got;
    const char* want;
  } cases[] = {
      {"ui 255", ec::ui(255), "01 ff"},
      {"ui 256", ec::ui(256), "02 01 00"},
      {"ui 65536", ec::ui(65536), "04 00 01 00 00"},
      {"ui 2^32", ec::ui(1ull << 32), "08 00 00 00 01 00 00 00 00"},
      {"si -1", ec::si(-1), "01 ff"},
      {"si -128", ec::si(-128), "02 ff 80"},
      {"si 127", ec::si(127), "01 7f"},
      {"empty", ec::empty(), "80"},
      {"empty text", ec::text(""), "80"},
      {"text", ec::text("ab"), "02 61 62"},
      {"mac", ec::mac(parse_mac("00:11:22:aa:bb:cc")), "06 00 11 22 aa bb cc"},
      {"oc", ec::oc(obj::kPonLink, 3), "08 0c 00 11 04 00 00 00 03"},
      {"vd", ec::vd(0x0C, obj::kTrafficProfile), "03 0c 07 0f"},
      {"sequence ui 5, null text", ec::sequence({ec::ui(5), ec::empty()}), "03 01 05 80"},
      {"tag sequence", ec::sequence({ec::ui(0x88A8), ec::ui(5)}), "05 02 88 a8 01 05"},
      {"record has no own length", ec::record({ec::ui(5), ec::ui(6)}), "01 05 01 06"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), c.want) << c.what;

  // Long ECs: pieces of 128 with a count of pieces still to follow.
  const Bytes e300 = ec::octets(bytes_0_to(300));
  ASSERT_EQ(e300.size(), 303u);
  // Each full piece takes 1 + 128 bytes, so the length bytes are at 0, 129 and 258. 0x82 says that
  // two pieces follow, 0x81 that one does, and 0x2C is the plain length of the last 44 bytes.
  EXPECT_EQ(e300[0], 0x82);
  EXPECT_EQ(e300[129], 0x81);
  EXPECT_EQ(e300[258], 0x2C);
  EXPECT_EQ(e300[259], 300 % 256 - 44);  // first byte of the last piece: value 256
  // A last piece of exactly 128 bytes has the length byte 00. Here that is the first 00, and the
  // second is data byte 0. With 256 bytes below, the 00 comes at offset 129, after a first piece
  // marked 0x81.
  EXPECT_EQ(to_hex(slice(ec::octets(bytes_0_to(128)), 0, 2)), "00 00");
  const Bytes e256 = ec::octets(bytes_0_to(256));
  ASSERT_EQ(e256.size(), 258u);
  EXPECT_EQ(e256[0], 0x81);
  EXPECT_EQ(e256[129], 0x00);
}

TEST(PaxuEmuStores, NamesAndSeedFiles) {
  // Store names are accepted in lower and upper case, and an unknown name gives no value instead
  // of an exception.
  EXPECT_EQ(paxu_store_from_name("save"), PaxuStore::Save);
  EXPECT_EQ(paxu_store_from_name("SYST"), PaxuStore::Syst);
  EXPECT_FALSE(paxu_store_from_name("flash"));
  EXPECT_STREQ(paxu_store_name(PaxuStore::Pers), "PERS");

  EXPECT_THROW(PaxuPersonality(PaxuOptions{.release = "R9.9.9", .seed_file = ""}), std::invalid_argument);
  // An empty release name is allowed, unlike an unknown one, and leaves the firmware version
  // attribute 0x001B unset. With R3.2.0 the same attribute is there, as checked further down.
  PaxuPersonality bare(PaxuOptions{.release = "", .seed_file = ""});
  EXPECT_FALSE(bare.get(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x001B}));

  common::logging::TempDir dir;
  const std::string seed = dir.file("seed.txt");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the personality opens it. The lines try out what the format allows: comments, a blank
  // line, a store name in lower case, and decimal next to hex, where 3534 is 0x0dce.
  std::ofstream(seed) << "# store type instance branch leaf value\n"
                         "PERS 0x0007 1 0x07 0x0002 01 05   # a PON port value\n"
                         "\n"
                         "ram 3534 0 0x6e 3 05 61 62 63 64 65\n";
  PaxuPersonality p(PaxuOptions{.release = "R3.2.0", .seed_file = seed});
  EXPECT_EQ(to_hex(*p.get(PaxuStore::Pers, PaxuAttrKey{obj::kPonPort, 1, 0x07, 0x0002})), "01 05");
  // No add_object call was made: seeding a value for PON port 1 is enough to make the object
  // exist.
  EXPECT_TRUE(p.has_object(obj::kPonPort, 1));
  EXPECT_EQ(to_hex(*p.get(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName})), "05 61 62 63 64 65")
      << "the seed file overrides the release preload";
  // The running firmware version names the release.
  const Bytes fw = *p.get(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x001B});
  // The value still has its container length in front, so the text is searched for the release
  // name and not compared with it.
  const std::string text(fw.begin(), fw.end());
  EXPECT_NE(text.find("R3.2.0"), std::string::npos);

  const std::string bad = dir.file("bad.txt");
  std::ofstream(bad) << "RAM 0x0dce 0 0x6e 3 01 02\nRAM 0x0dce 0 0x6e 0x8003 01\n";
  try {
    PaxuPersonality q(PaxuOptions{.release = "", .seed_file = bad});
    ADD_FAILURE() << "a leaf above 15 bits is refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("bad.txt:2"), std::string::npos) << e.what();
  }
  EXPECT_THROW(PaxuPersonality(PaxuOptions{.release = "", .seed_file = dir.file("missing.txt")}), std::invalid_argument);
  // Opening the file again truncates it, so this one line is all it holds. A single hex digit does
  // not make a byte.
  std::ofstream(bad) << "RAM 0x0dce 0 0x6e 3 0\n";
  EXPECT_THROW(PaxuPersonality(PaxuOptions{.release = "", .seed_file = bad}), std::invalid_argument) << "odd hex";
}

TEST_F(PaxuEmu, GetOfAStoredValueEchoesTagAndContext) {
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::text("olt-7"));
  request(op::kGet, from_hex("0c 0c 7a 04 00 00 00 2a  0c 0d ce 04 00 00 00 00  6e 00 03  00 00"));
  auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  // The VC length 06 counts the container's own length byte as well: 05 and then the five
  // characters of olt-7.
  const Bytes want = from_hex("02 00 00 00 0b 01  02 00 00 00 0a 01") + paxu_header(op::kGetResponse) +
                     from_hex("0c 0c 7a 04 00 00 00 2a  0c 0d ce 04 00 00 00 00  6e 00 03 06 05 6f 6c 74 2d 37  00 00");
  EXPECT_EQ(to_hex(a[0]), to_hex(padded_to(want, 60)));
  ASSERT_EQ(p_->request_count(), 1u);
  const PaxuRequest r = p_->requests()[0];
  EXPECT_EQ(r.cortag, 0x2Au);
  EXPECT_EQ(r.object_type, obj::kDevice);
  EXPECT_EQ(r.error, "");
  // With no reply delay the request is answered inside receive, so nothing is open any more and no
  // waiting is needed.
  EXPECT_EQ(p_->overlaps(), 0u);
  EXPECT_FALSE(p_->in_flight());
  EXPECT_EQ(p_->answers_sent(), 1u);
}

TEST_F(PaxuEmu, LongValuesGoOutAsContinuationContainers) {
  const PaxuAttrKey k{obj::kDevice, 0, kBranchDevice, 0x0031};
  struct Case {
    // For 300 bytes there are two continuation VCs, whose length bytes count down 2 and 1, and a
    // last VC that gives its real length, 44. A last piece of 127 bytes is written as 127, while a
    // full 128 is written as 0.
    size_t size;
    std::vector<uint8_t> length_bytes;  // of each VC, first to last
  } cases[] = {{300, {2, 1, 44}}, {256, {2, 0}}, {128, {0}}, {127, {127}}};
  for (const auto& c : cases) {
    forget_answers();
    p_->set(k, bytes_0_to(c.size));
    request(op::kGet, kTag + kPaxuDevice0 + from_hex("de 00 31 00 00"));
    const Bytes f = only_answer();
    // The first VC comes after the 22 header bytes and the 8 bytes each of tag and device context.
    size_t pos = 22 + 16;
    Bytes joined;
    for (size_t i = 0; i < c.length_bytes.size(); ++i) {
      ASSERT_LE(pos + 4, f.size());
      const bool last = i + 1 == c.length_bytes.size();
      EXPECT_EQ(to_hex(slice(f, pos, 4)),
                to_hex(Bytes{0xde, static_cast<uint8_t>(last ? 0x00 : 0x80), 0x31, c.length_bytes[i]}))
          << c.size << " piece " << i;
      // A length byte of 0 stands for 128, so the size is worked out from the case and not read
      // from the frame. For 300 the last piece has 300 - 128 * 2 = 44 bytes.
      const size_t n = last ? c.size - 128 * i : 128;
      ASSERT_LE(pos + 4 + n, f.size());
      joined = joined + slice(f, pos + 4, n);
      pos += 4 + n;
    }
    EXPECT_EQ(joined, bytes_0_to(c.size));
    EXPECT_EQ(to_hex(slice(f, pos, 2)), "00 00");
  }
}

TEST_F(PaxuEmu, GetAnswersCodesForMissingFaultyAndUnknownAttributes) {
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0007}, ec::ui(2));
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0009}, ec::text("X"));
  // This fault hits a Get and not a Set, and the count of 1 uses it up in the first request. The
  // second request then reads the stored X.
  p_->set_attr_fault(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0009}, PaxuAttrFault{rc::kHardwareFailure, true, false, 1, ""});
  // Number of PON Ports, Vendor Name (faulty once), an unknown leaf, then a missing object.
  request(op::kGet, kTag + kPaxuDevice0 + from_hex("de 00 07  de 00 09  de 01 99  0c 00 07 04 00 00 00 09  07 00 02  00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kGetResponse, kTag + kPaxuDevice0 +
                                                   from_hex("de 00 07 02 01 02  de 00 09 a3  de 01 99 a1 "
                                                            "0c 00 07 04 00 00 00 09  07 00 02 a5  00 00"))));
  forget_answers();
  // From here on the unknown leaf answers a5 where it gave a1 before.
  p_->set_missing_code(rc::kNotFound);
  request(op::kGet, kPaxuDevice0 + from_hex("de 00 09 de 01 99 00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kGetResponse, kPaxuDevice0 + from_hex("de 00 09 02 01 58  de 01 99 a5  00 00"))))
      << "the fault applied once; an untagged request gets an untagged answer";
}

TEST_F(PaxuEmu, EachStoreHasItsOwnOpcodesAndValues) {
  struct Case {
    // The four opcodes of a store follow each other, each answer being one above its request, and
    // the stores are 0x40 apart.
    PaxuStore store;
    uint8_t get, get_resp, set, set_resp;
  } cases[] = {{PaxuStore::Ram, 0x01, 0x02, 0x03, 0x04},
               {PaxuStore::Save, 0x41, 0x42, 0x43, 0x44},
               {PaxuStore::Pers, 0x81, 0x82, 0x83, 0x84},
               {PaxuStore::Syst, 0xC1, 0xC2, 0xC3, 0xC4}};
  const PaxuAttrKey k{obj::kDevice, 0, kBranchDevice, 0x0023};
  for (const auto& c : cases) {
    forget_answers();
    // Each store gets a different value, so reading or writing the wrong store cannot pass by
    // chance.
    const uint8_t v = static_cast<uint8_t>(0x10 + static_cast<int>(c.store));
    request(c.set, kPaxuDevice0 + Bytes{0xde, 0x00, 0x23, 0x02, 0x01, v, 0x00, 0x00});
    EXPECT_EQ(to_hex(only_answer()), to_hex(olt_frame(c.set_resp, kPaxuDevice0 + from_hex("de 00 23 80 00 00"))));
    forget_answers();
    request(c.get, kPaxuDevice0 + from_hex("de 00 23 00 00"));
    EXPECT_EQ(to_hex(only_answer()),
              to_hex(olt_frame(c.get_resp, kPaxuDevice0 + Bytes{0xde, 0x00, 0x23, 0x02, 0x01, v, 0x00, 0x00})));
    EXPECT_EQ(p_->requests().back().store, c.store);
  }
  // All four are read again after the last Set. The loop above reads each store right after
  // writing it and would not notice a later Set that changed an earlier store.
  for (const auto& c : cases)
    EXPECT_EQ(to_hex(*p_->get(c.store, k)), to_hex(Bytes{0x01, static_cast<uint8_t>(0x10 + static_cast<int>(c.store))}));
}

TEST_F(PaxuEmu, StatisticsClearOnReadUnlessAskedToKeep) {
  const PaxuAttrKey k{obj::kPonPort, 0, kBranchGeneric, 0x5001};
  p_->set(k, ec::ui(77));
  // The leaf is 0x5001 with bit 15 set, which gives d0 01 on the wire. In a Get this bit asks to
  // keep the counter, whereas in a Set it marks a continuation piece.
  request(op::kGet, from_hex("0c 00 07 04 00 00 00 00  6e d0 01  00 00"));  // bit 15: keep
  EXPECT_EQ(to_hex(*p_->get(k)), "01 4d");
  EXPECT_TRUE(p_->requests().back().items.back().flag);
  forget_answers();
  request(op::kGet, from_hex("0c 00 07 04 00 00 00 00  6e 50 01  00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kGetResponse, from_hex("0c 00 07 04 00 00 00 00  6e 50 01 02 01 4d  00 00"))));
  // The read returned 77, 4d in hex, and then left a zero. The attribute itself stays, so the next
  // Get finds 0 and no error code.
  EXPECT_EQ(to_hex(*p_->get(k)), "01 00");
}

TEST(PaxuEmuRelease, EncryptionCountersExistFromR320) {
  // This counter exists in each release tried, so it shows that the preload ran. Without it a
  // missing encryption counter could also mean that nothing was loaded at all.
  const PaxuAttrKey tx64{obj::kEthPort, 0, kBranchGeneric, 0x501B};
  const PaxuAttrKey tx_encrypted{obj::kEthPort, 0, kBranchGeneric, 0x5007};
  const PaxuAttrKey mka_tx{obj::kEthPort, 0, 0xAA, 0x5001};
  struct Case {
    const char* release;
    bool encryption;
  };
  for (const Case c : {Case{"R3.0.0", false}, Case{"R3.1.0", false}, Case{"R3.1.1", false}, Case{"R3.2.0", true},
                       Case{"R4.1.0", true}}) {
    PaxuPersonality p(PaxuOptions{.release = c.release});
    EXPECT_TRUE(p.get(tx64)) << c.release;
    EXPECT_EQ(p.get(tx_encrypted).has_value(), c.encryption) << c.release;
    EXPECT_EQ(p.get(mka_tx).has_value(), c.encryption) << c.release;
  }
}

TEST_F(PaxuEmu, InstanceTablesListTheObjectsThereAre) {
  p_->add_object(obj::kTrafficProfile, 3);
  p_->add_object(obj::kTrafficProfile, 5);
  p_->add_object(obj::kPonLink, 7);
  request(op::kGet, kPaxuDevice0 + from_hex("de 00 20  de 00 21  00 00"));
  // The length 0x12 is 18: two rows of 9 bytes, one for each profile that was added, in order of
  // instance. The table at leaf 0x21 has no objects to list and answers one empty container, 01
  // 80, not an error code.
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kGetResponse, kPaxuDevice0 + from_hex("de 00 20 12  08 0c 07 0f 04 00 00 00 03"
                                                                   "08 0c 07 0f 04 00 00 00 05"
                                                                   "de 00 21 01 80  00 00"))));
  forget_answers();
  request(op::kGet, from_hex("0c 00 07 04 00 00 00 00  07 00 07  00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kGetResponse,
                             from_hex("0c 00 07 04 00 00 00 00  07 00 07 09  08 0c 00 11 04 00 00 00 07  00 00"))));
  // A stored table wins over the objects.
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0020}, ec::oc(obj::kTrafficProfile, 9));
  forget_answers();
  request(op::kGet, kPaxuDevice0 + from_hex("de 00 20  00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kGetResponse, kPaxuDevice0 + from_hex("de 00 20 09  08 0c 07 0f 04 00 00 00 09  00 00"))));
}

TEST_F(PaxuEmu, SetStoresJoinedValuesAndAnswersCodesPerAttribute) {
  // Name: a 300-byte text in two continuation VCs (countdowns 2, 1) and a last one of 44.
  const Bytes text = bytes_0_to(300);
  Bytes body = kTag + kPaxuDevice0;
  // The 0x80 in the second byte is bit 15 of the leaf and says that more of this value follows.
  // The personality has to join the three pieces before it stores them, and it answers one code
  // for the whole value, not one for each piece.
  body = body + from_hex("6e 80 03 02") + slice(text, 0, 128);
  body = body + from_hex("6e 80 03 01") + slice(text, 128, 128);
  body = body + from_hex("6e 00 03 2c") + slice(text, 256, 44);
  body = body + from_hex("de 00 23 03 02 01 2c  00 00");  // unsigned 300
  request(op::kSet, body);
  EXPECT_EQ(to_hex(only_answer()), to_hex(olt_frame(op::kSetResponse, kTag + kPaxuDevice0 + from_hex("6e 00 03 80  de 00 23 80  00 00"))));
  EXPECT_EQ(*p_->get(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}), text);
  EXPECT_EQ(to_hex(*p_->get(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0023})), "02 01 2c");
  const PaxuRequest r = p_->requests().back();
  ASSERT_EQ(r.values.size(), 2u);
  // items holds the VCs as they came in, and values holds what they join up to. So the name has
  // one entry in values with three length bytes, but three entries in items.
  EXPECT_EQ(r.values[0].length_bytes, (std::vector<uint8_t>{2, 1, 0x2c}));
  EXPECT_EQ(r.items.size(), 2u + 4u) << "tag, context, three pieces and one VC";
  // Items 0 and 1 are the tag and the context, so 2 is the first piece, with its flag set, and 4
  // is the last, without it.
  EXPECT_TRUE(r.items[2].flag);
  EXPECT_FALSE(r.items[4].flag);
}

TEST_F(PaxuEmu, FailedSetLeavesNotesForTheDetailsQueryWithItsTag) {
  const PaxuAttrKey bank{obj::kDevice, 0, kBranchDevice, 0x002B};
  p_->set(bank, ec::ui(0));
  // This fault hits a Set and not a Get. Its text does not appear in the Set answer, which has
  // room only for the code 86; it is kept under the request's tag for the details query below.
  p_->set_attr_fault(bank, PaxuAttrFault{rc::kBadParameters, false, true, -1, "bank 9 does not exist"});
  // The name is good and the bank is refused. Each attribute gets its own code, so the first is
  // answered with 80 although the request as a whole did not succeed.
  request(op::kSet, kTag + kPaxuDevice0 + from_hex("6e 00 03 02 01 41  de 00 2b 02 01 09  00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kSetResponse, kTag + kPaxuDevice0 + from_hex("6e 00 03 80  de 00 2b 86  00 00"))));
  EXPECT_EQ(to_hex(*p_->get(bank)), "01 00") << "a refused value is not stored";

  // Another tag has no details: the OLT's empty table.
  forget_answers();
  // The details belong to tag 2a, so tag 7 finds none. The answer is one row of four empty fields,
  // 04 80 80 80 80, and not an error code.
  request(op::kGet, from_hex("0c 0c 7a 04 00 00 00 07") + kPaxuDevice0 + from_hex("71 00 02 00 00"));
  EXPECT_EQ(to_hex(only_answer()), to_hex(olt_frame(op::kGetResponse, from_hex("0c 0c 7a 04 00 00 00 07") + kPaxuDevice0 +
                                                                          from_hex("71 00 02 05 04 80 80 80 80 00 00"))));
  forget_answers();
  request(op::kGet, kTag + kPaxuDevice0 + from_hex("71 00 02 00 00"));
  // One row: CorTag OC, Attribute VD, Resp Code, Notes.
  const std::string notes = "bank 9 does not exist";
  Bytes row = from_hex("08 0c 0c 7a 04 00 00 00 2a  03 de 00 2b  01 86") + Bytes{static_cast<uint8_t>(notes.size())} +
              Bytes(notes.begin(), notes.end());
  // The size is taken before the insert, so it counts only the fields: 9 + 4 + 2 + 22 = 37. The VC
  // length below is read after it and is 38, because it includes this byte.
  row.insert(row.begin(), static_cast<uint8_t>(row.size()));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kGetResponse, kTag + kPaxuDevice0 + Bytes{0x71, 0x00, 0x02, static_cast<uint8_t>(row.size())} +
                                                   row + from_hex("00 00"))));
}

TEST_F(PaxuEmu, CreateAnswersTheNewInstanceAndDeleteRemovesIt) {
  // Create a traffic profile on the device and set its name in the same request.
  p_->set_next_instance(obj::kTrafficProfile, 5);
  // The context with instance 7f ff ff ff stands for the object just created, so the name after it
  // goes to profile 5. The answer repeats that context unchanged and gives the real instance only
  // in the create's own value.
  request(op::kSet, kTag + kPaxuDevice0 + from_hex("6e 70 01 04 03 0c 07 0f  0c 07 0f 04 7f ff ff ff  6e 00 03 02 01 50  00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kSetResponse, kTag + kPaxuDevice0 +
                                                   from_hex("6e 70 01 09 08 0c 07 0f 04 00 00 00 05 "
                                                            "0c 07 0f 04 7f ff ff ff  6e 00 03 80  00 00"))));
  EXPECT_TRUE(p_->has_object(obj::kTrafficProfile, 5));
  EXPECT_EQ(to_hex(*p_->get(PaxuAttrKey{obj::kTrafficProfile, 5, kBranchGeneric, kLeafName})), "01 50");

  // The next create takes the lowest free instance.
  forget_answers();
  // Instances 1 and 5 are now taken, so the lowest free one is 2. The instance 5 set earlier
  // applied to one create only.
  p_->add_object(obj::kTrafficProfile, 1);
  request(op::kSet, kPaxuDevice0 + from_hex("6e 70 01 04 03 0c 07 0f 00 00"));
  // Without a tag the first attribute comes at 22 + 8 = 30. The 13 bytes are its 4-byte VC header
  // and the 9-byte object container.
  EXPECT_EQ(to_hex(slice(only_answer(), 30, 13)), "6e 70 01 09 08 0c 07 0f 04 00 00 00 02");

  struct Case {
    const char* what;
    const char* body;
    const char* answer;
  } cases[] = {
      {"delete existing", "0c 07 0f 04 00 00 00 05  6e 70 02 01 80  00 00", "0c 07 0f 04 00 00 00 05  6e 70 02 80  00 00"},
      {"delete again", "0c 07 0f 04 00 00 00 05  6e 70 02 01 80  00 00", "0c 07 0f 04 00 00 00 05  6e 70 02 a5  00 00"},
      {"create on a missing parent", "0c 0e 07 04 00 00 00 07  6e 70 01 04 03 0c 0e ca  00 00",
       "0c 0e 07 04 00 00 00 07  6e 70 01 a5  00 00"},
      {"create of no VD", "0c 0d ce 04 00 00 00 00  6e 70 01 02 01 05  00 00", "0c 0d ce 04 00 00 00 00  6e 70 01 86  00 00"},
  };
  // The cases run in order on the same state: the first delete removes profile 5, and only then
  // does the second get a5 for it.
  for (const auto& c : cases) {
    forget_answers();
    request(op::kSet, from_hex(c.body));
    EXPECT_EQ(to_hex(only_answer()), to_hex(olt_frame(op::kSetResponse, from_hex(c.answer)))) << c.what;
  }
  EXPECT_FALSE(p_->has_object(obj::kTrafficProfile, 5));
  EXPECT_FALSE(p_->get(PaxuAttrKey{obj::kTrafficProfile, 5, kBranchGeneric, kLeafName})) << "its attributes went with it";

  // A create refused by an injected code: the new object's attributes find no object.
  forget_answers();
  p_->set_attr_fault(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafActionCreate},
                     PaxuAttrFault{rc::kNoResources, false, true, 1, ""});
  // With no object created, the placeholder instance points to nothing. The name is therefore
  // refused with a5 and must not land on the device or on an older profile.
  request(op::kSet, kPaxuDevice0 + from_hex("6e 70 01 04 03 0c 07 0f  0c 07 0f 04 7f ff ff ff  6e 00 03 02 01 50  00 00"));
  EXPECT_EQ(to_hex(only_answer()),
            to_hex(olt_frame(op::kSetResponse, kPaxuDevice0 + from_hex("6e 70 01 87  0c 07 0f 04 7f ff ff ff  6e 00 03 a5  00 00"))));
}

// Joins segments as the library must: by sequence number, segment 0 giving
// the header, each cut before its sequence VC. Returns the joined body.
Bytes join_segments(const std::vector<Bytes>& frames) {
  // The map puts the segments in order by number, whatever order they arrived in. If a number came
  // twice, the later frame would replace the earlier one.
  std::map<int, Bytes> by_seq;
  for (const auto& f : frames) {
    const Bytes body(f.begin() + 22, f.end());
    EXPECT_GE(body.size(), 10u);
    if (body.size() < 10) return {};
    const Bytes seq = slice(body, body.size() - 10, 8);
    // Fourteen characters are five bytes in hex. The sixth byte is left out of the comparison,
    // since it tells the last segment from the others.
    EXPECT_EQ(to_hex(slice(seq, 0, 6)).substr(0, 14), "6e 00 01 04 01");
    by_seq[seq[7]] = slice(body, 0, body.size() - 10);
  }
  Bytes out;
  for (auto& [n, b] : by_seq) out = out + b;
  return out;
}

TEST_F(PaxuEmu, MultiPartAnswersInAnyOrderOrWithASegmentMissing) {
  const PaxuAttrKey k{obj::kDevice, 0, kBranchDevice, 0x0031};
  p_->set(k, bytes_0_to(300));
  const Bytes get = kTag + kPaxuDevice0 + from_hex("de 00 31 00 00");
  request(op::kGet, get);
  const Bytes whole = only_answer();
  const Bytes want = slice(whole, 22, whole.size() - 22 - 2);  // without the end marker

  // Plans are used up one per request and in the order they were queued, so each of the three
  // requests below gets its own.
  p_->plan_next(PaxuReplyPlan{.parts = 3});
  p_->plan_next(PaxuReplyPlan{.parts = 3, .order = {1, 0, 2}});
  p_->plan_next(PaxuReplyPlan{.parts = 3, .drop_segment = 1});
  forget_answers();
  request(op::kGet, get);
  auto in_order = answers();
  ASSERT_EQ(in_order.size(), 3u);
  // Segment 0: tag, context, first continuation VC, then "not last", number 0.
  EXPECT_EQ(to_hex(slice(in_order[0], 22, 20)), to_hex(kTag + kPaxuDevice0 + from_hex("de 80 31 02")));
  // After the fixed start, 02 says that more segments exist and 01 that this is the last. The byte
  // before the end marker is the segment number, counted from 0.
  EXPECT_EQ(to_hex(slice(in_order[0], in_order[0].size() - 10, 10)), "6e 00 01 04 01 02 01 00 00 00");
  EXPECT_EQ(to_hex(slice(in_order[1], 22, 4)), "de 80 31 01") << "later segments carry only VCs";
  EXPECT_EQ(to_hex(slice(in_order[1], in_order[1].size() - 10, 10)), "6e 00 01 04 01 02 01 01 00 00");
  EXPECT_EQ(to_hex(slice(in_order[2], in_order[2].size() - 10, 10)), "6e 00 01 04 01 01 01 02 00 00");
  EXPECT_EQ(to_hex(join_segments(in_order)), to_hex(want));

  forget_answers();
  request(op::kGet, get);
  auto shuffled = answers();
  ASSERT_EQ(shuffled.size(), 3u);
  // Only the order of sending changes. The frames are the same, byte for byte, as in the first
  // split answer.
  EXPECT_EQ(shuffled[0], in_order[1]);
  EXPECT_EQ(shuffled[1], in_order[0]);
  EXPECT_EQ(to_hex(join_segments(shuffled)), to_hex(want));

  forget_answers();
  request(op::kGet, get);
  auto missing = answers();
  ASSERT_EQ(missing.size(), 2u);
  // The segments that are left keep the numbers 0 and 2, so the gap can be seen by whoever
  // receives them.
  EXPECT_EQ(missing[0], in_order[0]);
  EXPECT_EQ(missing[1], in_order[2]);
  // An answer counts once, however many frames it takes and even with one of them dropped: the
  // whole answer and three split ones make 4.
  EXPECT_EQ(p_->answers_sent(), 4u);
  EXPECT_FALSE(p_->in_flight());
}

TEST_F(PaxuEmu, LongAnswersAreSplitToFitTheFrame) {
  // Ten 300-byte values cannot share one 1514-byte frame.
  Bytes get = kPaxuDevice0;
  // No plan is set here, so the split comes from the size alone. The ten values take 10 * (12 +
  // 300) = 3120 bytes, while a frame has 1514 - 22 - 10 = 1482 bytes for them, so at least three
  // frames are needed.
  for (uint16_t leaf = 0x40; leaf < 0x4A; ++leaf) {
    p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, leaf}, bytes_0_to(300));
    get = get + Bytes{kBranchDevice, 0x00, static_cast<uint8_t>(leaf)};
  }
  request(op::kGet, get + from_hex("00 00"));
  auto frames = answers();
  ASSERT_GE(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_LE(f.size(), 1514u);
  Bytes joined = join_segments(frames);
  // The device context is counted once, since only segment 0 carries it.
  ASSERT_EQ(joined.size(), 8u + 10u * (3u * 4u + 300u));
  EXPECT_EQ(to_hex(slice(joined, 0, 8)), to_hex(kPaxuDevice0));
}

TEST_F(PaxuEmu, StaleRepliesSilenceAndCodesForAWholeRequest) {
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::text("A"));
  const Bytes get = kTag + kPaxuDevice0 + from_hex("6e 00 03 00 00");
  const Bytes right = olt_frame(op::kGetResponse, kTag + kPaxuDevice0 + from_hex("6e 00 03 02 01 41 00 00"));
  // When the plan names no tag, the stale reply carries the request's tag less one, 29 for 2a, and
  // is otherwise equal to the right answer.
  const Bytes stale = olt_frame(op::kGetResponse, from_hex("0c 0c 7a 04 00 00 00 29") + kPaxuDevice0 + from_hex("6e 00 03 02 01 41 00 00"));
  struct Case {
    const char* what;
    PaxuReplyPlan plan;
    std::vector<Bytes> frames;
  } cases[] = {
      {"stale first", PaxuReplyPlan{.stale_first = true}, {stale, right}},
      {"stale with a chosen tag", PaxuReplyPlan{.stale_first = true, .stale_tag = 0x7FFFFFFF},
       {olt_frame(op::kGetResponse, from_hex("0c 0c 7a 04 7f ff ff ff") + kPaxuDevice0 + from_hex("6e 00 03 02 01 41 00 00")), right}},
      {"silent", PaxuReplyPlan{.silent = true}, {}},
      {"only a stale reply", PaxuReplyPlan{.silent = true, .stale_first = true}, {stale}},
      {"busy", PaxuReplyPlan{.code = rc::kSystemBusy},
       {olt_frame(op::kGetResponse, kTag + kPaxuDevice0 + from_hex("6e 00 03 88 00 00"))}},
  };
  for (const auto& c : cases) {
    forget_answers();
    p_->plan_next(c.plan);
    request(op::kGet, get);
    auto got = answers();
    ASSERT_EQ(got.size(), c.frames.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(to_hex(got[i]), to_hex(c.frames[i])) << c.what << " frame " << i;
    EXPECT_FALSE(p_->in_flight()) << c.what;
  }
  // With no plan left, the default plan applies.
  p_->set_default_plan(PaxuReplyPlan{.silent = true});
  forget_answers();
  request(op::kGet, get);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(p_->request_count(), 6u);
}

TEST_F(PaxuEmu, ARequestArrivingBeforeTheAnswerIsAnOverlap) {
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::text("A"));
  const Bytes get = kTag + kPaxuDevice0 + from_hex("6e 00 03 00 00");
  // Long enough that a slow (sanitized) run still sends the second request
  // before the first answer.
  p_->set_reply_delay(1s);
  request(op::kGet, get);
  EXPECT_TRUE(p_->in_flight());
  request(op::kGet, get);
  // wait_answers takes the total since the start and not the number of new answers, which is why
  // the later calls ask for 3 and 4.
  ASSERT_TRUE(p_->wait_answers(2));
  EXPECT_EQ(p_->overlaps(), 1u);
  EXPECT_FALSE(p_->requests()[0].overlapped);
  EXPECT_TRUE(p_->requests()[1].overlapped);
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(answers().size(), 2u);

  // After the answer went out, the next request is no overlap.
  request(op::kGet, get);
  ASSERT_TRUE(p_->wait_answers(3));
  EXPECT_EQ(p_->overlaps(), 1u);
  // A request left unanswered is done at once.
  p_->plan_next(PaxuReplyPlan{.silent = true});
  request(op::kGet, get);
  EXPECT_FALSE(p_->in_flight());
  request(op::kGet, get);
  ASSERT_TRUE(p_->wait_answers(4));
  EXPECT_EQ(p_->overlaps(), 1u);
}

TEST_F(PaxuEmu, EventsAndLogEventsGoToTheHost) {
  EXPECT_FALSE(p_->send_event(obj::kPonLink, 3, {})) << "no host known yet";
  // This request is sent only to make its source MAC known as the place to send events to. Its
  // answer is of no interest and is dropped.
  request(op::kGet, kPaxuDevice0 + from_hex("6e 00 03 00 00"));
  forget_answers();
  ASSERT_TRUE(p_->send_event(obj::kPonLink, 3, {{PaxuAttrKey{obj::kPonLink, 3, kBranchGeneric, kLeafName}, ec::ui(5)}}));
  PaxuLogEntry e;
  e.timestamp_ms = 1000;
  e.level = 3;
  e.component = "PON";
  e.text = "up";
  ASSERT_TRUE(p_->send_log_event(e));
  auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_hex(got[0]), to_hex(olt_frame(op::kEvent, from_hex("0c 00 11 04 00 00 00 03  6e 00 03 02 01 05  00 00"))));
  // The length 0d is the sum of the fields: 3 for the time 1000, which is 03 e8, then 2 for the
  // level, 4 for PON, 3 for up, and 1 for the empty last field.
  EXPECT_EQ(to_hex(got[1]), to_hex(olt_frame(op::kEvent, kPaxuDevice0 + from_hex("66 00 06 0d  02 03 e8  01 03  03 50 4f 4e  "
                                                                                "02 75 70  80  00 00"))));
  // A set host wins over the last requester.
  forget_answers();
  p_->set_host(parse_mac("02:00:00:00:0c:01"));
  ASSERT_TRUE(p_->send_raw(op::kDataStream, from_hex("5d 01 00 00 00 00 00 01 41")));
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(to_hex(slice(got[0], 0, 6)), "02 00 00 00 0c 01");
  // Offset 21 is the opcode, and the nine bytes given to send_raw follow it without any change.
  EXPECT_EQ(to_hex(slice(got[0], 21, 10)), "d5 5d 01 00 00 00 00 00 01 41");
}

TEST_F(PaxuEmu, FileTransferIsAcknowledgedBlockByBlock) {
  // The steps build on each other and must keep their order. An Ack carries the number of the next
  // block expected and then a code: block 0 is answered with 1, and so is its repeat, while block
  // 5 is refused with 07 and the number stays at 2. A data PDU gives its block number and its
  // width in two bytes each, so 01 00 claims 256 bytes, more than the padded frame has.
  struct Step {
    const char* pdu;
    const char* ack;
  } steps[] = {
      {"01 66 77 2e 62 69 6e  00 00", "03 00 00 00"},           // Write Request fw.bin
      {"02 00 00 00 03 aa bb cc  00 00", "03 00 01 00"},        // block 0
      {"02 00 00 00 03 aa bb cc  00 00", "03 00 01 00"},        // block 0 again: not stored twice
      {"02 00 01 00 01 dd  00 00", "03 00 02 00"},              // block 1
      {"02 00 05 00 01 ee  00 00", "03 00 02 07"},              // out of sequence: Bad Block
      {"02 00 02 01 00 ee  00 00", "03 00 02 07"},              // width past the end
      {"03 00 00 00  00 00", "03 00 00 00"},                    // closing Ack
  };
  for (const auto& s : steps) {
    forget_answers();
    request(op::kFileTransfer, from_hex(s.pdu));
    EXPECT_EQ(to_hex(only_answer()), to_hex(olt_frame(op::kFileTransfer, from_hex(s.ack) + from_hex("00 00")))) << s.pdu;
  }
  EXPECT_EQ(p_->file_name(), "fw.bin");
  EXPECT_EQ(to_hex(p_->file_bytes()), "aa bb cc dd");
  EXPECT_TRUE(p_->file_finished());
  EXPECT_FALSE(p_->requests()[0].cortag) << "file transfers carry no tag";

  // The three codes are for the Write Request, the data block and the closing Ack, in that order:
  // 0, 9 and 11, which is 0b. The new Write Request also sets file_finished back to false.
  p_->set_file_codes(0, 9, 11);
  forget_answers();
  request(op::kFileTransfer, from_hex("01 61 00 00"));
  EXPECT_EQ(to_hex(slice(only_answer(), 22, 4)), "03 00 00 00");
  EXPECT_FALSE(p_->file_finished());
  forget_answers();
  request(op::kFileTransfer, from_hex("02 00 00 00 01 aa 00 00"));
  EXPECT_EQ(to_hex(slice(only_answer(), 22, 4)), "03 00 00 09");
  forget_answers();
  request(op::kFileTransfer, from_hex("03 00 00 00 00 00"));
  EXPECT_EQ(to_hex(slice(only_answer(), 22, 4)), "03 00 00 0b");
}

TEST_F(PaxuEmu, MalformedRequestsAreRecordedAndLeftUnanswered) {
  struct Case {
    const char* what;
    uint8_t opcode;
    const char* body;
  } cases[] = {
      {"object context cut short", op::kGet, "0c 0d ce"},
      {"object context of 3 bytes", op::kGet, "0c 0d ce 03 00 00 00 6e 00 03 00 00"},
      {"no object context", op::kGet, "6e 00 03 00 00"},
      {"VC value past the end", op::kSet, "0c 0d ce 04 00 00 00 00 6e 00 03 7f 01 02"},
      {"continuation without its last piece", op::kSet, "0c 0d ce 04 00 00 00 00 6e 80 03 01"},
      {"unknown opcode", 0xE1, "00 00"},
  };
  for (const auto& c : cases) {
    forget_answers();
    Bytes body = from_hex(c.body);
    // A continuation VC always has 128 bytes of data. They are added here so that the missing last
    // piece is the only thing wrong, and not a value that is cut short.
    if (std::string(c.what) == "continuation without its last piece") body.resize(body.size() + 128, 0x11);
    // No padding here, so every byte is the case's own.
    Bytes f = from_hex("02 00 00 00 0a 01 02 00 00 00 0b 01") + paxu_header(c.opcode) + body;
    emu_.receive(f);
    EXPECT_TRUE(answers().empty()) << c.what;
    // The request has to be recorded although it was not answered, and back() must not be called
    // on an empty list.
    ASSERT_FALSE(p_->requests().empty());
    const PaxuRequest r = p_->requests().back();
    EXPECT_EQ(r.opcode, c.opcode);
    if (c.opcode == 0xE1) EXPECT_EQ(r.kind, PaxuRequestKind::Other);
    else EXPECT_NE(r.error, "") << c.what;
  }
  // Not PAXU (another OUI, a short frame, another device): not taken, not recorded.
  const size_t before = p_->request_count();
  // The first frame has another OUI, the second ends inside the OUI, and the third is well formed
  // but addressed to another device.
  emu_.receive(from_hex("02 00 00 00 0a 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 00 10 00 01 00 00"));
  emu_.receive(from_hex("02 00 00 00 0a 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 2a ea"));
  emu_.receive(from_hex("02 00 00 00 0a 09 02 00 00 00 0b 01") + paxu_header(op::kGet) + kPaxuDevice0 + from_hex("6e 00 03 00 00"));
  EXPECT_EQ(p_->request_count(), before);
  EXPECT_TRUE(answers().empty());
}

TEST(PaxuEmuRecord, KeepsTheNewestRequestsButCountsAll) {
  Emulator emu(Options{"", "unused0"});
  // The tap takes the answers in place of a network interface, and the emulator is never started.
  emu.set_send_tap([](const Bytes&) { return true; });
  PaxuPersonality& p = PaxuPersonality::attach(emu.add_device(kPaxuOlt), PaxuOptions{.keep_requests = 2});
  for (uint8_t t = 1; t <= 3; ++t)
    emu.receive(padded_to(from_hex("02 00 00 00 0a 01 02 00 00 00 0b 01") + paxu_header(op::kGet) +
                              Bytes{0x0c, 0x0c, 0x7a, 0x04, 0, 0, 0, t} + kPaxuDevice0 + from_hex("6e 00 03 00 00"),
                          60));
  EXPECT_EQ(p.request_count(), 3u);
  // The wait passes at once with a limit of 0 ms. It looks at the count of all requests, 3, and
  // not at the two that are kept.
  EXPECT_TRUE(p.wait_requests(3, 0ms));
  const auto kept = p.requests();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].cortag, 2u);
  EXPECT_EQ(kept[1].cortag, 3u);
  // Clearing the record also sets the total back to 0, so later waits count from there.
  p.clear_requests();
  EXPECT_EQ(p.request_count(), 0u);
}

}  // namespace
}  // namespace testkit::emu::paxu
