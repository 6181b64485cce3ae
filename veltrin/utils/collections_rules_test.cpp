/*
 * Pins the collection rules with small tables of input and expected output; no server or file is
 * needed, as the functions work on their arguments alone. Accepted and refused inputs sit side by
 * side, with nullopt or false standing for a refusal. The loops use EXPECT and stream the input,
 * so a mismatch names its row and the remaining rows still run.
 */
#include "veltrin/utils/collections_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>


namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;

TEST(CollectionRulesTest, SeveritiesInAnyCaseStoredUpperCase) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"6-info", "6-INFO"}, {"0-Emerg", "0-EMERG"}, {"7-DEBUG", "7-DEBUG"}, {"4-warning", "4-WARNING"},
      {"6-INFOS", std::nullopt}, {"INFO", std::nullopt}, {"8-DEBUG", std::nullopt}, {"", std::nullopt},
      {" 6-INFO", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_severity(c.in), c.out) << c.in;
}

TEST(CollectionRulesTest, DeviceTypesAndCollectionNames) {
  for (const char* t : {"CNTL", "OLT", "ONU", "SWI"}) EXPECT_TRUE(is_device_type(t)) << t;
  for (const char* t : {"olt", "SLA", "", "ONU "}) EXPECT_FALSE(is_device_type(t)) << t;
  EXPECT_EQ(collection_name("ONU", "MIB-RST-STATE"), "ONU-MIB-RST-STATE");
}

TEST(CollectionRulesTest, InvalidKeysAreDroppedOneByOneAndTheRestStays) {
  json state = {{"ONUs", {{"ALPH00000001", {{"State", "Registered"}}},
                          {"bad.id", {{"State", "Registered"}}},
                          {"$where", 1}}},
                {"System Status", {{"OLT", {{"ONUs", {{"", "x"}, {"GOOD", "y"}}}}}}},
                {"List", json::array({{{"a.b", 1}, {"c", 2}}})}};
  std::vector<std::string> refused;
  drop_invalid_keys(state, [&](const std::string& p) { refused.push_back(p); });
  // Paths come in document order because ordered_json keeps insertion order. The third ends in a
  // slash as the refused key itself is empty, and "List/0/a.b" carries the list index.
  EXPECT_THAT(refused, ElementsAre("ONUs/bad.id", "ONUs/$where", "System Status/OLT/ONUs/", "List/0/a.b"));
  EXPECT_EQ(state["ONUs"].size(), 1u);
  EXPECT_TRUE(state["ONUs"].contains("ALPH00000001"));
  EXPECT_EQ(state["System Status"]["OLT"]["ONUs"], json({{"GOOD", "y"}}));
  EXPECT_EQ(state["List"][0], json({{"c", 2}}));
  // Only a leading dollar sign is refused, so "a$b" passes; colons are fine in a key, though they
  // are stripped for file names.
  for (const char* k : {"e8:b4:70:00:00:01", "ALPH00000001", "a$b"}) EXPECT_TRUE(is_valid_document_key(k)) << k;
}

TEST(CollectionRulesTest, FileNamesKeepTheBaseNameOfAStrictCharacterSet) {
  // Directories are cut off the file name but not off the id: "../../etc/passwd" becomes "passwd",
  // while "ALPH/0001" is refused outright.
  struct Case {
    const char* id;
    const char* file;
    std::optional<std::string> local;
  } cases[] = {
      {"e8:b4:70:00:00:01", "onu_fw-1.2.bin", "e8b470000001_onu_fw-1.2.bin"},
      {"ALPH00000001", "../../etc/passwd", "ALPH00000001_passwd"},
      {"ALPH00000001", "/abs/dir/fw.bin", "ALPH00000001_fw.bin"},
      {"ALPH00000001", "dir/", std::nullopt},
      {"ALPH00000001", "..", std::nullopt},
      {"ALPH00000001", "fw bin", std::nullopt},
      {"ALPH00000001", "fw;rm", std::nullopt},
      {"ALPH/0001", "fw.bin", std::nullopt},
      {"ALPH\n1", "fw.bin", std::nullopt},
      {"ALPH00000001", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_fw_file_name(c.id, c.file), c.local) << c.id << " " << c.file;

  EXPECT_EQ(local_copy_file_name("ONU", "e8:b4:70:00:00:01"), "ONU-e8b470000001-STATE.json");
  // Cut to its base name, the built "OLT-../x-STATE.json" would pass as "x-STATE.json"; the slash
  // in the id is what refuses it.
  EXPECT_EQ(local_copy_file_name("OLT", "../x"), std::nullopt);
  EXPECT_EQ(local_copy_file_name("ONU", ""), std::nullopt);
}

TEST(CollectionRulesTest, RealFirmwareNameAndServiceDocumentId) {
  EXPECT_EQ(db_get_real_fw_filename("ALPH00000001", "ALPH00000001_fw.bin"), "fw.bin");
  EXPECT_EQ(db_get_real_fw_filename("ALPH00000001", "other_fw.bin"), "other_fw.bin");
  EXPECT_EQ(db_get_real_fw_filename("ALPH00000001", "ALPH00000001"), "");

  // "Gold.json-CFG" keeps its ".json", because that suffix is tested while "-CFG" still follows
  // it. A bare "SRV-" yields an empty id rather than an error.
  struct Case {
    const char* ref;
    const char* id;
  } cases[] = {{"SRV-Gold-CFG.json", "Gold"}, {"Gold", "Gold"}, {"SRV-Gold", "Gold"},
               {"Gold-CFG", "Gold"},          {"Gold.json-CFG", "Gold.json"}, {"SRV-", ""}};
  for (const auto& c : cases) EXPECT_EQ(srv_cfg_document_id(c.ref), c.id) << c.ref;
}

}  // namespace
}  // namespace veltrin
