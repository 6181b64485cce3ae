/*
 * Turns MEs addressed by class name, instance and attribute names into requests on the ONU's OMCI
 * engine, and builds whole-MIB images and configuration updates out of those requests. Reads split
 * into one Get for plain attributes and a separate transfer per table attribute; writes split the
 * same way, with one Set per table row. An upload is completed with extra reads before it becomes
 * JSON, and an update walks the desired configuration against such an image, choosing between
 * Create, Set and nothing for each instance. The engine pointer is fetched anew in each operation
 * and checked for null, so an ONU without an engine yields failures or empty results. T-CONT and
 * UNI port searches are loops of single reads over consecutive instance ids.
 */
#include "wuro/wuro3/gpon/gpon_omci_image.h"

#include <fmt/format.h>

#include <charconv>

#include "common/dict_utils.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/omci/omci_entity.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_uni_port.h"

namespace wuro {

using nlohmann::ordered_json;
namespace om = wuro::omci;

namespace {

// Both bounds are inclusive. getFreeTcont takes a T-CONT as in use only when its Alloc-ID lies
// within them, so 1153 and 4095 are in use while 255 and 4096 are free.
constexpr int kUnicastAllocIdMin = 1153;
constexpr int kUnicastAllocIdMax = 4095;

// The replace handler matters: attribute text may hold bytes that are not valid UTF-8, and the
// default handler of dump would throw on them, turning a log line into a failed operation.
std::string pretty(const ordered_json& j) { return j.dump(4, ' ', false, ordered_json::error_handler_t::replace); }

// Checks the range before narrowing, because the cast alone would wrap 65536 to instance 0 and
// address a different ME. On false, out is left as it was.
bool to_instance(int entity_id, uint16_t& out) {
  if (entity_id < 0 || entity_id > 0xFFFF) return false;
  out = static_cast<uint16_t>(entity_id);
  return true;
}

// Reads an instance id from text, or gives null. Nine digits at most keeps the value within int,
// since 999999999 still fits. from_chars stops quietly at the first foreign character, so the end
// pointer is compared too: "12a" is refused, while "0257" gives 257.
std::optional<int> decimal(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// A missing attribute and one that is no number both count as zero.
bool nonzero(const ordered_json& attrs, const char* name) {
  auto it = attrs.find(name);
  return it != attrs.end() && it->is_number() && it->get<double>() != 0;
}

// Falls back when the attribute is missing, is text or is a fraction, so callers choose a fallback
// that they can tell from a usable value.
int int_of(const ordered_json& attrs, const char* name, int fallback) {
  auto it = attrs.find(name);
  return it != attrs.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

}  // namespace

// Going through a number and back strips leading zeros: "0257" becomes 257 and then "257". Text
// that decimal refuses comes back unchanged, which lets updateConfig detect it afterwards.
std::string omciInstanceKey(const std::string& id, bool integer_keys) {
  if (!integer_keys) return id;
  auto v = decimal(id);
  return v ? std::to_string(*v) : id;
}

GponOmciImage::GponOmciImage(EngineSource engine, Facts facts) : engine_(std::move(engine)), facts_(std::move(facts)) {}

// ---- single MEs ----

common::ReadResult GponOmciImage::getOmciObject(const std::string& name, int entity_id, bool use_current,
                                                const ordered_json& attrs, bool dump) {
  // May be null for an unknown class. Explicitly named attributes then count as plain ones and are
  // left to the engine to judge.
  const om::EntityClass* cls = om::getClassFromClassName(name);
  std::vector<std::string> wanted;
  if (attrs.is_string()) {
    wanted.push_back(attrs.get<std::string>());
  } else if (attrs.is_array()) {
    for (const auto& a : attrs)
      if (a.is_string()) wanted.push_back(a.get<std::string>());
  } else {
    // Null attrs means the class's own attribute list, and without a class there is no list to
    // expand.
    if (!cls) return common::ReadResult::no_answer();
    wanted = cls->get_attrs();
  }
  std::vector<std::string> plain, tables;
  // Tables need a transfer of their own, so they must not end up in the attribute list of the
  // ordinary Get.
  for (auto& n : wanted) (cls && om::isTableAttribute(cls, n) ? tables : plain).push_back(std::move(n));

  uint16_t instance = 0;
  om::OmciCommon_1904_2* eng = engine();
  if (!eng || !to_instance(entity_id, instance)) return common::ReadResult::no_answer();
  ordered_json result = ordered_json::object();
  std::vector<int> codes;
  // Skipped when only tables are wanted, as with the Omci ME, whose two attributes are both
  // tables.
  if (!plain.empty()) {
    common::ReadResult got = eng->get_me(name, instance, plain, use_current);
    // Returning here also spares a silent ONU the table requests below.
    if (got.is_no_answer()) return got;
    codes = got.codes();
    if (got.has_value()) result = got.value();
  }
  // A table that cannot be read appears as an empty list and does not fail the object as a whole.
  for (const auto& t : tables) result[t] = getOmciTableAttribute(name, entity_id, t);
  if (dump) INFO("{} {} {}:\n{}", facts_.log_ctxt, name, entity_id, pretty(result));
  // Each requested table leaves a key in result, so an empty result with plain attributes wanted
  // means that the ONU answered without giving values.
  if (result.empty() && !plain.empty()) return common::ReadResult::empty(std::move(codes));
  return common::ReadResult::of(std::move(result), std::move(codes));
}

// Fetches the table as one block of bytes and cuts it into rows. Rows decoded before a damaged one
// are kept and returned, so a short list does not prove that the ONU's table is short.
ordered_json GponOmciImage::getOmciTableAttribute(const std::string& class_name, int entity_id,
                                                  const std::string& attr_name) {
  ordered_json rows = ordered_json::array();
  const om::EntityClass* cls = om::getClassFromClassName(class_name);
  if (!cls || !om::isTableAttribute(cls, attr_name)) {
    ERROR("{} Table attribute {} is not supported on OMCI object {}", facts_.log_ctxt, attr_name, class_name);
    return rows;
  }
  const om::OmciHelperClass* codec = om::getTableAttrHelper(cls, attr_name);
  uint16_t instance = 0;
  om::OmciCommon_1904_2* eng = engine();
  if (!codec || !eng || !to_instance(entity_id, instance)) return rows;
  const Bytes table = eng->sendOmciGetTableAttribute(class_name, instance, attr_name);
  // The distance from one row to the next; in the CCM database it covers the row without its
  // trailing TLV.
  const size_t row_len = codec->length();
  const ByteView all(table);
  size_t at = 0;
  if (class_name == "Dot1agMepCcmDatabase") {
    // Each row is followed by its Sender ID TLV: type 0 alone, or type,
    // 16-bit length and that many bytes.
    while (table.size() - at >= row_len + 1) {
      auto row = codec->decode_row(all.subspan(at, row_len));
      if (!row) {
        ERROR("{} Unable to decode Table attribute {} on OMCI object {}", facts_.log_ctxt, attr_name, class_name);
        break;
      }
      // The loop condition asked for one byte more than the row, so the TLV's type byte at the new
      // position exists.
      at += row_len;
      const size_t left = table.size() - at;
      // Zero marks a TLV whose length cannot be known: a non-zero type with fewer than three bytes
      // left. The bytes 1, 0, 3 give a length of 3 plus 3 header bytes, 6 in total.
      size_t tlv_len = 0;
      if (table[at] == 0)
        tlv_len = 1;
      else if (left >= 3)
        tlv_len = (size_t{table[at + 1]} << 8 | table[at + 2]) + 3;
      // A TLV reaching past the end stops the walk, for instance 12 bytes announced with 4 left.
      // The row before it is dropped too, since rows are added only together with their TLV.
      if (tlv_len == 0 || tlv_len > left) {
        ERROR("{} Unable to parse Sender ID TLV in Table attribute {} on OMCI object {}", facts_.log_ctxt, attr_name,
              class_name);
        break;
      }
      (*row)["sender_id_tlv"] = latin1_to_utf8(all.subspan(at, tlv_len));
      at += tlv_len;
      rows.push_back(std::move(*row));
    }
    return rows;
  }
  while (at < table.size()) {
    // The codec receives the entire remainder and not just one row; a null result ends the walk.
    auto row = codec->decode_row(all.subspan(at));
    if (!row) {
      ERROR("{} Unable to decode Table attribute {} on OMCI object {}", facts_.log_ctxt, attr_name, class_name);
      break;
    }
    rows.push_back(std::move(*row));
    at += row_len;
  }
  return rows;
}

// Walks the class's table names and not dict itself, so erasing entries meanwhile is harmless. An
// unknown class has no table names: dict then stays whole and the answer is true, which lets the
// caller send it as plain attributes.
bool GponOmciImage::setTableRows(const std::string& name, int entity_id, ordered_json& dict) {
  const om::EntityClass* cls = om::getClassFromClassName(name);
  if (!cls) return true;
  om::OmciCommon_1904_2* eng = engine();
  uint16_t instance = 0;
  // Worked out once. When it is false, the rows below are still visited and each one is logged as
  // failed.
  const bool reachable = eng && to_instance(entity_id, instance);
  // Every row counts: one refused row fails the whole step.
  bool ok = true;
  for (const auto& t : om::getTableAttrNames(cls)) {
    auto it = dict.find(t);
    if (it == dict.end()) continue;
    // The value has to be moved out first, because erase invalidates the iterator.
    ordered_json value = std::move(*it);
    dict.erase(t);
    // A single row given without its enclosing list is refused here, but the remaining tables are
    // still written.
    if (!value.is_array()) {
      ERROR("{} Unsupported value format for Table Attr : {}  ME : {}  ID: {}", facts_.log_ctxt, t, name, entity_id);
      ok = false;
      continue;
    }
    for (const auto& row : value) {
      // The row is wrapped in a list of one, so two rows make two Sets. The reachable test comes
      // first and keeps a null engine from being used.
      const bool row_ok = reachable && bool(eng->set_me(name, instance, ordered_json{{t, ordered_json::array({row})}}));
      if (row_ok) {
        INFO("{} Modified Table Attr : {}  ME : {}  ID: {}", facts_.log_ctxt, t, name, entity_id);
      } else {
        ERROR("{} Error modifying Table Attr : {}  ME : {}  ID: {}", facts_.log_ctxt, t, name, entity_id);
        ok = false;
      }
    }
  }
  return ok;
}

// Writes table rows first and plain attributes last, and only if no row was refused. Two rows plus
// one plain attribute take three Sets; with a refused row the third is not sent. Nothing is rolled
// back, so rows accepted before a failure stay on the ONU.
bool GponOmciImage::setOmciObject(const std::string& name, int entity_id, const ordered_json& omciDict) {
  if (!omciDict.is_object() || omciDict.empty()) return false;
  ordered_json dict = omciDict;
  if (!setTableRows(name, entity_id, dict)) return false;
  // Only tables were given, so no further Set is needed.
  if (dict.empty()) return true;
  om::OmciCommon_1904_2* eng = engine();
  uint16_t instance = 0;
  const bool ok = eng && to_instance(entity_id, instance) && bool(eng->set_me(name, instance, dict));
  if (ok)
    INFO("{} Modified ME : {}  ID: {}", facts_.log_ctxt, name, entity_id);
  else
    ERROR("{} Error modifying ME : {}  ID: {}", facts_.log_ctxt, name, entity_id);
  return ok;
}

// Takes the table rows out of the Create and writes them afterwards with Sets, as they need an
// existing instance. False can therefore mean two things: the Create failed and no row was sent,
// or the ME now exists but a row was refused.
bool GponOmciImage::createOmciObject(const std::string& name, int entity_id, const ordered_json& omciDict) {
  if (!omciDict.is_object() || omciDict.empty()) return false;
  ordered_json dict = omciDict;
  ordered_json rows = ordered_json::object();
  if (const om::EntityClass* cls = om::getClassFromClassName(name))
    for (const auto& t : om::getTableAttrNames(cls)) {
      auto it = dict.find(t);
      if (it == dict.end()) continue;
      // As in setTableRows, the value is moved out before erase invalidates the iterator.
      rows[t] = std::move(*it);
      dict.erase(t);
    }
  om::OmciCommon_1904_2* eng = engine();
  uint16_t instance = 0;
  const bool ok = eng && to_instance(entity_id, instance) && eng->create_me(name, instance, dict);
  if (!ok) {
    ERROR("{} Error creating ME : {} ID: {}", facts_.log_ctxt, name, entity_id);
    return false;
  }
  INFO("{} Created ME : {} ID: {}", facts_.log_ctxt, name, entity_id);
  // setTableRows empties the object it is given; rows is local, so that does not matter here.
  return rows.empty() || setTableRows(name, entity_id, rows);
}

bool GponOmciImage::deleteOmciObject(const std::string& name, int entity_id) {
  om::OmciCommon_1904_2* eng = engine();
  uint16_t instance = 0;
  const bool ok = eng && to_instance(entity_id, instance) && eng->delete_me(name, instance);
  if (ok)
    INFO("{} Deleted ME : {} ID: {}", facts_.log_ctxt, name, entity_id);
  else
    ERROR("{} Error deleting ME : {} ID: {}", facts_.log_ctxt, name, entity_id);
  return ok;
}

std::vector<std::string> GponOmciImage::getReadOnlyAttrNames(const std::string& name) const {
  if (name.empty()) return {};
  return om::getReadOnlyAttrNames(name);
}

// ---- the MIB ----

ordered_json GponOmciImage::getSupportedOmciMEs() {
  // Maps each row to a name and id pair, such as "OnuG" to 256. A row without an integer me_type
  // yields -1 and is skipped. Callers take an empty result as an unreadable table, not as an ONU
  // without MEs.
  ordered_json out = ordered_json::object();
  for (const auto& row : getOmciTableAttribute("Omci", 0, "me_type_table")) {
    const int id = int_of(row, "me_type", -1);
    if (id >= 0) out[om::getClassNameFromClassType(id)] = id;
  }
  return out;
}

bool GponOmciImage::sendMibReset() {
  om::OmciCommon_1904_2* eng = engine();
  return eng && eng->send_mib_reset(0);
}

// Works in a fixed order: upload, completion of the two classes below, conversion to JSON, then
// table reads into the converted image.
ordered_json GponOmciImage::sendMibUpload(bool useStringForKeys, bool addOmciMe, bool dump) {
  // JSON keys are text: instance ids are decimal text either way.
  (void)useStringForKeys;
  om::OmciCommon_1904_2* eng = engine();
  om::MibImage mib = eng ? eng->mibUpload() : om::MibImage{};
  // This return also covers a missing engine, so eng can be used without a check from here on.
  if (mib.empty()) {
    INFO("{} MIB Upload failed", facts_.log_ctxt);
    return ordered_json::object();
  }
  INFO("{} MIB Upload complete", facts_.log_ctxt);

  // Some ONUs keep their GAL profile out of the upload.
  if (!mib.count("GalEthernetProfile")) {
    // Instance 1 is tried before 3, and the first with a non-zero payload size wins. An answer
    // without a usable size just moves on to the next instance.
    for (uint16_t inst : {uint16_t{1}, uint16_t{3}}) {
      common::ReadResult got = eng->get_me("GalEthernetProfile", inst);
      // Silence discards the uploaded data as well, so a caller cannot take an incomplete image
      // for a complete one.
      if (got.is_no_answer()) return ordered_json::object();
      if (got.has_value() && nonzero(got.value(), "max_gem_payload_size")) {
        mib["GalEthernetProfile"][inst] = got.value();
        break;
      }
    }
  }
  // The upload may carry a VLAN filter list cut short: read it whole.
  if (auto it = mib.find("VlanTaggingFilterData"); it != mib.end()) {
    for (auto& [inst, attrs] : it->second) {
      common::ReadResult got = eng->get_me("VlanTaggingFilterData", inst);
      if (got.is_no_answer()) return ordered_json::object();
      // An answer without values leaves the uploaded attributes in place.
      if (got.has_value()) attrs = got.value();
    }
  }

  ordered_json image = ordered_json::object();
  for (auto& [cls_name, instances] : mib) {
    // This reference holds only until the next class is added: ordered_json keeps its members in a
    // vector, and an insertion may move them.
    ordered_json& c = image[cls_name];
    c = ordered_json::object();
    for (auto& [inst, attrs] : instances) c[std::to_string(inst)] = std::move(attrs);
  }
  for (const om::EntityClass* cls : om::entity_classes()) {
    // The Omci entry is made here even if the upload had none. Its me_type_table is stored as a
    // map from name to id, not as rows, and updateConfig later looks up names in it.
    if (cls->name() == "Omci" && addOmciMe) {
      ordered_json supported = getSupportedOmciMEs();
      ordered_json messages = getOmciTableAttribute("Omci", 0, "message_type_table");
      if (!supported.empty()) image["Omci"]["0"]["me_type_table"] = std::move(supported);
      if (!messages.empty()) image["Omci"]["0"]["message_type_table"] = std::move(messages);
      continue;
    }
    auto it = image.find(cls->name());
    if (it == image.end()) continue;
    const auto tables = om::getTableAttrNames(cls);
    if (tables.empty()) continue;
    for (auto& [id, attrs] : it->items()) {
      const auto inst = decimal(id);
      if (!inst) continue;
      for (const auto& t : tables) {
        ordered_json rows = getOmciTableAttribute(cls->name(), *inst, t);
        // An empty list is not stored, so a table that is empty or unreadable leaves the instance
        // as it was.
        if (!rows.empty()) attrs[t] = std::move(rows);
      }
    }
  }
  if (dump) INFO("{} MIB:\n{}", facts_.log_ctxt, pretty(image));
  return image;
}

// Goes on after the first unsupported ME so that the caller gets the complete list; a name found
// in two entries is listed twice. suppress_logs silences only the warnings per ME, not the error
// about an unreadable table.
bool GponOmciImage::isConfigSupported(const ordered_json& config, const ordered_json* supported_mes,
                                      ordered_json* unsupported_mes, bool suppress_logs) {
  ordered_json supported = supported_mes && supported_mes->is_object() && !supported_mes->empty()
                               ? *supported_mes
                               : getSupportedOmciMEs();
  // Nothing known of the ONU is no licence: an unreadable table fails the test.
  if (supported.empty()) {
    ERROR("{} Unable to read the OMCI MEs supported by the ONU", facts_.log_ctxt);
    return false;
  }
  bool ok = true;
  // A single object is accepted as a list of one entry.
  const ordered_json entries = config.is_array() ? config : ordered_json::array({config});
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    for (const auto& [me, instances] : entry.items()) {
      if (supported.contains(me)) continue;
      ok = false;
      if (!suppress_logs) WARNING("{} OMCI ME: {} is not supported", facts_.log_ctxt, me);
      if (unsupported_mes && unsupported_mes->is_array()) unsupported_mes->push_back(me);
    }
  }
  return ok;
}

// Brings the ONU from the current image to the desired configuration, one instance at a time in
// the order given. It stops at the first failure and undoes nothing; the image then holds the
// steps completed so far, so it still describes what was written.
bool GponOmciImage::updateConfig(ordered_json* currentConfig, const ordered_json& newConfig, bool checkOnu,
                                 UpdatePolicy updatePolicy, const ordered_json* supportedMes,
                                 ordered_json* unsupportedMes) {
  ordered_json uploaded;
  ordered_json* cur = currentConfig ? currentConfig : &uploaded;
  // Applies both to a null pointer, which works on the local image, and to a caller's JSON that is
  // null, which the upload fills in.
  if (cur->is_null()) *cur = sendMibUpload(false);
  const ordered_json& onug = common::member(*cur, "OnuG");
  if (!onug.is_object() || onug.empty()) {
    ERROR("{} No OnuG instance in the current configuration - aborting configuration update", facts_.log_ctxt);
    return true;
  }
  // The first OnuG key stands for the whole image: "0" is a numeral, so configuration ids are
  // normalised before they are looked up.
  const bool integer_keys = decimal(onug.begin().key()).has_value();

  ordered_json supported;
  if (supportedMes && supportedMes->is_object() && !supportedMes->empty()) supported = *supportedMes;
  if (updatePolicy == UpdatePolicy::Disallow || updatePolicy == UpdatePolicy::BestEffort) {
    if (supported.is_null()) {
      // The table is sought in order of cost: the caller's, then the one held in the image, and
      // last a read from the ONU.
      const ordered_json& omci0 = common::member(common::member(*cur, "Omci"), omciInstanceKey("0", integer_keys));
      const ordered_json& held = common::member(omci0, "me_type_table");
      if (held.is_object() && !held.empty()) supported = held;
    }
    if (updatePolicy == UpdatePolicy::Disallow) {
      // Checked over the entire configuration before the first write, so a refusal leaves the ONU
      // untouched. A null table makes isConfigSupported read it from the ONU.
      if (!isConfigSupported(newConfig, supported.is_null() ? nullptr : &supported, unsupportedMes)) {
        ERROR("{} OMCI MEs are not supported by the ONU - aborting configuration update", facts_.log_ctxt);
        return true;
      }
    } else if (supported.is_null()) {
      supported = getSupportedOmciMEs();
      // Skipping every ME and calling that a success would hide the fault.
      if (supported.empty()) {
        ERROR("{} Unable to read the OMCI MEs supported by the ONU - aborting configuration update",
              facts_.log_ctxt);
        return true;
      }
    }
  }

  const ordered_json entries = newConfig.is_array() ? newConfig : ordered_json::array({newConfig});
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    for (const auto& [me, instances] : entry.items()) {
      if (updatePolicy == UpdatePolicy::BestEffort && !supported.contains(me)) {
        WARNING("{} OMCI ME: {} is not supported by the ONU - skipping it", facts_.log_ctxt, me);
        if (unsupportedMes && unsupportedMes->is_array()) unsupportedMes->push_back(me);
        continue;
      }
      if (!instances.is_object()) continue;
      for (const auto& [id, attrs] : instances.items()) {
        // With integer keys, "0258" is looked up and stored as "258", so one instance cannot
        // appear twice under different spellings.
        const std::string key = omciInstanceKey(id, integer_keys);
        const auto entity = decimal(key);
        if (!entity) {
          ERROR("{} Invalid instance id {} of ME: {} - aborting configuration update", facts_.log_ctxt, id, me);
          return true;
        }
        bool present = common::member(*cur, me).contains(key);
        // An image may lack these two although the ONU has them, so the ONU is asked before a
        // Create. A GAL profile with payload size 0 counts as absent.
        if (!present && (me == "GalEthernetProfile" || me == "Dot1agCfmStack")) {
          om::OmciCommon_1904_2* eng = engine();
          common::ReadResult got = eng ? eng->get_me(me, static_cast<uint16_t>(*entity)) : common::ReadResult{};
          if (got.has_value() && (me != "GalEthernetProfile" || nonzero(got.value(), "max_gem_payload_size"))) {
            common::section(*cur, me)[key] = got.value();
            present = true;
          }
        }
        if (!present) {
          if (!createOmciObject(me, *entity, attrs)) {
            ERROR("{} Create of ME: {}  IE: {} failed - aborting configuration update", facts_.log_ctxt, me, key);
            return true;
          }
          common::section(*cur, me)[key] = attrs;
          continue;
        }
        // Stays null when the ONU gives no answer, which aborts below. An answer without values
        // becomes an empty object instead, so that every configured attribute counts as changed.
        ordered_json base;
        if (checkOnu) {
          common::ReadResult got = getOmciObject(me, *entity);
          if (got.has_value())
            base = got.value();
          else if (got.is_empty())
            base = ordered_json::object();
        } else {
          base = (*cur)[me][key];
        }
        if (!base.is_object()) {
          ERROR("{} Get of ME: {}  IE: {} failed - aborting configuration update", facts_.log_ctxt, me, key);
          return true;
        }
        // Collects only attributes that are missing or differ: with max_frame_size going from 1518
        // to 2000 and an equal administrative_state, just the former is sent. With no differences
        // there is no Set.
        ordered_json changes = ordered_json::object();
        if (attrs.is_object())
          for (const auto& [n, v] : attrs.items())
            if (!base.contains(n) || base[n] != v) changes[n] = v;
        if (!changes.empty() && !setOmciObject(me, *entity, changes)) {
          ERROR("{} Set of ME: {}  IE: {} failed - aborting configuration update", facts_.log_ctxt, me, key);
          return true;
        }
        // Reached only after a successful Set or when nothing differed. The configured attributes
        // are merged in, and others held for the instance are kept.
        ordered_json& held = (*cur)[me][key];
        if (!held.is_object()) held = ordered_json::object();
        if (attrs.is_object())
          for (const auto& [n, v] : attrs.items()) held[n] = v;
      }
    }
  }
  return false;
}

// ---- T-CONTs ----

int GponOmciImage::getTContAllocId(int tcont_id) {
  // 0 stands both for a failed read and for a reported 0; the T-CONT searches below make no
  // difference between them.
  common::ReadResult got = getOmciObject("Tcont", tcont_id, false, "alloc_id");
  return got.has_value() ? int_of(got.value(), "alloc_id", 0) : 0;
}

std::optional<int> GponOmciImage::getTotalNumberTconts(int entity_id) {
  common::ReadResult got = getOmciObject("AniG", entity_id, false, "total_tcont_number");
  const int n = got.has_value() ? int_of(got.value(), "total_tcont_number", 0) : 0;
  if (n == 0) return std::nullopt;
  return n;
}

// Gives the instance where the T-CONT searches start. Vendor ids not listed get
// DEFAULT_TCONT_ME_ID.
int GponOmciImage::baseTcontIdFor(const std::string& vendor_id) {
  if (vendor_id == "ARCA" || vendor_id == "ARCN" || vendor_id == "NOKA" || vendor_id == "HUMA") return 32769;
  if (vendor_id == "ADTN") return 256;
  return DEFAULT_TCONT_ME_ID;
}

// Reads Alloc-IDs one by one over as many consecutive instances as the ANI-G reports. From base
// 32769 with Alloc-IDs 1153, 4095 and 4096 the answer is 32771. An instance that reads as 0 is
// outside the range and so counts as free.
std::optional<int> GponOmciImage::getFreeTcont(int ani_g_entity_id) {
  const auto count = getTotalNumberTconts(ani_g_entity_id);
  if (!count) return std::nullopt;
  const int base = getBaseTcontId();
  for (int i = 0; i < *count; ++i) {
    const int alloc = getTContAllocId(base + i);
    if (alloc < kUnicastAllocIdMin || alloc > kUnicastAllocIdMax) return base + i;
  }
  return std::nullopt;
}

std::optional<int> GponOmciImage::getTcontByAllocId(int allocId, int ani_g_entity_id) {
  const auto count = getTotalNumberTconts(ani_g_entity_id);
  if (!count) return std::nullopt;
  const int base = getBaseTcontId();
  for (int i = 0; i < *count; ++i)
    if (getTContAllocId(base + i) == allocId) return base + i;
  return std::nullopt;
}

// ---- UNI ports ----

std::vector<std::shared_ptr<UniPort>> GponOmciImage::getUniPorts(std::vector<std::shared_ptr<UniPort>>& ports,
                                                                 const std::weak_ptr<Onu>& onu, bool forceUpdate) {
  if (ports.empty() || forceUpdate) {
    common::ReadResult pack = getOmciObject("CircuitPack", UNI_CIRCUIT_PACK_ME_ID, false, "number_of_ports");
    // -1 means that the port count is unknown and keeps the loop from starting.
    const int wanted = pack.has_value() ? int_of(pack.value(), "number_of_ports", -1) : -1;
    // Port numbers may have gaps, so the loop ends on the number of ports found and not on the
    // port number. With four ports numbered 1, 2, 4 and 5 it probes instances 257 to 261. The
    // limit of 255 ends the search when fewer exist than reported.
    for (int n = 1; wanted >= 0 && n <= 255 && static_cast<int>(ports.size()) < wanted; ++n) {
      common::ReadResult uni = getOmciObject("PptpEthernetUni", BASE_PPTP_ETHERNET_UNI_ID + n);
      if (!uni.has_value()) continue;
      // A forced update starts from a filled list. Ports already in it are kept as the same
      // objects, so pointers held elsewhere remain valid.
      bool listed = false;
      for (const auto& p : ports) listed = listed || (p && p->number == n);
      if (listed) continue;
      // weak_from_this gives a usable reference only while a shared_ptr owns this object.
      auto port = std::make_shared<GponUniPort>(n, onu, weak_from_this());
      INFO("{} Instantiated UNI Port {}", facts_.log_ctxt, n);
      ports.push_back(std::move(port));
    }
  }
  return ports;
}

omci::OmciStatus GponOmciImage::getLastReason() {
  om::OmciCommon_1904_2* eng = engine();
  return eng ? eng->get_last_reason() : om::OmciStatus::send_failed();
}

std::string GponOmciImage::getLastReasonStr() { return getLastReason().text(); }

}  // namespace wuro
