// The managed-entity operations of the OMCI engine.

#include <fmt/format.h>

#include "wuro/lib/field_codec.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_fixups.h"
#include "wuro/lib/omci/omci_masked_data.h"
#include "wuro/lib/omci/omci_message.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::omci {

using nlohmann::ordered_json;

namespace {

constexpr size_t kGetBudget = 25;
constexpr size_t kSetBudget = 30;
constexpr size_t kGetNextData = 29;
constexpr size_t kGetNextDataOffset = 11;
constexpr size_t kCountOffset = 8;
constexpr size_t kAlarmBitmapOffset = 12;
constexpr uint16_t kOntData = 2;
constexpr uint32_t kMaxGetNext = 65535;

bool vendor_decodes_vendor_specific(const std::string& vendor) {
  return vendor == "VARD" || vendor == "VRDA" || vendor == "ZTEG";
}

// Vendor-specific or reserved ids: records of them are skipped without a word.
bool reserved_class(uint16_t id) {
  return id == 0 || id == 44 || (id >= 172 && id <= 255) || (id >= 350 && id <= 399) || id >= 65280;
}

Bytes be16_bytes(uint16_t v) {
  Bytes b;
  put_be16(b, v);
  return b;
}

// Secret values never reach a log line.
ordered_json masked_for_log(const EntityClass& cls, const ordered_json& attrs) {
  ordered_json out = attrs;
  if (!out.is_object()) return out;
  for (auto& [name, value] : out.items())
    if (isSecretAttribute(cls, name)) value = "********";
  return out;
}

}  // namespace

OmciReply OmciCommon_1904_2::request(uint8_t type, uint16_t class_id, uint16_t instance, ByteView contents,
                                     bool extended, std::optional<common::Clock::duration> timeout) {
  auto ex = engine_->open();
  if (!ex) {
    last_reason_ = OmciStatus::send_failed();
    return OmciReply{last_reason_, {}};
  }
  const uint16_t tid = take_tx_id(*ex);
  Bytes body;
  try {
    body = build_omci_message(tid, type, class_id, instance, contents, extended);
  } catch (const EncodeError& e) {
    ERROR("OLT {} ONU {}  Unable to build OMCI {} for Class: {} ID: {} - {}", olt_addr_, osn_,
          omci_message_type_name(type), getClassNameFromClassType(class_id), instance, e.what());
    last_reason_ = OmciStatus::send_failed();
    return OmciReply{last_reason_, {}};
  }
  return send_with_retries(*ex, body, tid, timeout.value_or(rsp_timeout_), OmciContext{type, class_id, instance});
}

// ---- reading ----

common::ReadResult OmciCommon_1904_2::get_me(const std::string& class_name, uint16_t instance,
                                             const std::vector<std::string>& attributes, bool use_current) {
  const EntityClass* cls = getClassFromClassName(class_name);
  if (!cls) {
    ERROR("OLT {} ONU {}  Unable to Get unsupported OMCI Entity: {}", olt_addr_, osn_, class_name);
    return common::ReadResult::no_answer();
  }
  const std::vector<std::string> names = attributes.empty() ? cls->get_attrs() : attributes;
  std::vector<std::vector<const EntityClassAttribute*>> groups;
  std::vector<const EntityClassAttribute*> cur;
  size_t left = kGetBudget;
  for (const std::string& name : names) {
    const EntityClassAttribute* a = cls->attribute(name);
    if (!a || name == "managed_entity_id") {
      WARNING("OLT {} ONU {}  Requested Attribute: {} not found on OMCI ME Class: {}", olt_addr_, osn_, name,
              cls->name());
      continue;
    }
    const size_t size = a->response_size();
    if (size > left && !cur.empty()) {
      groups.push_back(std::move(cur));
      cur.clear();
      left = kGetBudget;
    }
    cur.push_back(a);
    left -= std::min(left, size);
  }
  if (!cur.empty()) groups.push_back(std::move(cur));

  ordered_json values = ordered_json::object();
  std::vector<int> codes;
  bool answered = false;
  for (const auto& group : groups) {
    uint16_t mask = 0;
    for (const auto* a : group) mask |= EntityClass::mask_bit(*cls->attribute_index(a->name()));
    OmciReply r = request(use_current ? OmciGetCurrentData : OmciGet, cls->class_id(), instance, be16_bytes(mask));
    if (r.status.outcome == OmciOutcome::SendFailed) break;
    if (!r.status.is_answered()) {
      ERROR("OLT {} ONU {}  Timeout getting OMCI ME Class: {} ID: {}", olt_addr_, osn_, cls->name(), instance);
      break;
    }
    answered = true;
    codes.push_back(r.status.result);
    if (r.status.is(OmciSuccess) || r.status.is(OmciAttrFailedUnknown)) {
      GetResponse rsp = decode_get_response(r.message);
      for (const auto* a : group) {
        auto it = rsp.values.find(a->name());
        if (it != rsp.values.end()) values[a->name()] = *it;
      }
      continue;
    }
    if (!r.status.is(OmciUnknownInstance) && !r.status.is(OmciProcError))
      ERROR("OLT {} ONU {}  {} error getting OMCI ME Class: {} ID: {}", olt_addr_, osn_, r.status.text(),
            cls->name(), instance);
    break;
  }
  if (!answered && values.empty()) return common::ReadResult::no_answer(codes);
  if (values.empty()) return common::ReadResult::empty(codes);
  fixups_from_frame(*cls, values);
  return common::ReadResult::of(std::move(values), codes);
}

Bytes OmciCommon_1904_2::get_next_me(const std::string& class_name, uint16_t instance, const std::string& attribute,
                                     uint16_t sequence) {
  const EntityClass* cls = getClassFromClassName(class_name);
  if (!cls) {
    ERROR("OLT {} ONU {}  Unable to Get Next for unsupported OMCI Entity: {}", olt_addr_, osn_, class_name);
    return {};
  }
  Bytes contents = be16_bytes(cls->mask_for(attribute));
  put_be16(contents, sequence);
  OmciReply r = request(OmciGetNext, cls->class_id(), instance, contents);
  if (!r.status.ok() || r.message.size() < kGetNextDataOffset + kGetNextData) {
    ERROR("OLT {} ONU {}  {} error getting OMCI ME Class: {} ID: {}", olt_addr_, osn_, r.status.text(), cls->name(),
          instance);
    return {};
  }
  auto first = r.message.begin() + kGetNextDataOffset;
  return Bytes(first, first + kGetNextData);
}

Bytes OmciCommon_1904_2::sendOmciGetTableAttribute(const std::string& class_name, uint16_t instance,
                                                   const std::string& attribute) {
  common::ReadResult got = get_me(class_name, instance, {attribute});
  if (!got.has_value() || !got.value().contains(attribute)) return {};
  auto size = table_size_of(got.value()[attribute]);
  if (!size || *size == 0) return {};
  const uint64_t commands = (uint64_t{*size} + kGetNextData - 1) / kGetNextData;
  if (commands > kMaxGetNext) {
    ERROR("OLT {} ONU {}  {} ({}) error getting OMCI ME Class: {} ID: {}", olt_addr_, osn_, "Table too large",
          commands, class_name, instance);
    return {};
  }
  Bytes table;
  for (uint64_t seq = 0; seq < commands; ++seq) {
    Bytes part = get_next_me(class_name, instance, attribute, static_cast<uint16_t>(seq));
    if (part.empty()) return {};
    table.insert(table.end(), part.begin(), part.end());
  }
  table.resize(*size);
  return table;
}

std::optional<SoftwareVersion> OmciCommon_1904_2::get_version(uint16_t instance) {
  auto got = get_me("SoftwareImage", instance, {"version", "is_committed", "is_active", "is_valid"});
  if (!got.has_value()) return std::nullopt;
  const ordered_json& v = got.value();
  for (const char* k : {"version", "is_committed", "is_active", "is_valid"})
    if (!v.contains(k)) return std::nullopt;
  return SoftwareVersion{v["version"].get<std::string>(), v["is_committed"].get<int>(), v["is_active"].get<int>(),
                         v["is_valid"].get<int>()};
}

std::optional<int> OmciCommon_1904_2::send_get_tcont_allocid(uint16_t instance) {
  auto got = get_me("Tcont", instance, {"alloc_id"});
  if (!got.has_value() || !got.value().contains("alloc_id")) return std::nullopt;
  return got.value()["alloc_id"].get<int>();
}

// ---- writing ----

SetResult OmciCommon_1904_2::set_me(const std::string& class_name, uint16_t instance, const ordered_json& attributes) {
  const EntityClass* cls = getClassFromClassName(class_name);
  if (!cls) {
    ERROR("OLT {} ONU {}  Unable to Set unsupported OMCI Entity: {}", olt_addr_, osn_, class_name);
    return {};
  }
  if (!classSupportsSet(cls)) {
    ERROR("OLT {} ONU {}  Set is not supported for OMCI Entity: {}", olt_addr_, osn_, class_name);
    return {};
  }
  ordered_json pending = attributes.is_object() ? attributes : ordered_json::object();
  try {
    fixups_to_frame(*cls, pending);
  } catch (const EncodeError& e) {
    ERROR("OLT {} ONU {}  Unable to build request due to an invalid attribute value ({}) when modifying OMCI ME "
          "Class: {} ID: {}",
          olt_addr_, osn_, e.field(), cls->name(), instance);
    return {};
  }
  return set_prepared(*cls, instance, std::move(pending));
}

SetResult OmciCommon_1904_2::set_prepared(const EntityClass& cls, uint16_t instance, ordered_json pending) {
  SetResult res;
  std::vector<std::pair<std::string, ordered_json>> todo;
  for (auto& [name, value] : pending.items()) {
    const EntityClassAttribute* a = cls.attribute(name);
    if (!a || name == "managed_entity_id") {
      WARNING("OLT {} ONU {}  Unknown attribute '{}' in OMCI Set Request to ME {}/{}", olt_addr_, osn_, name,
              cls.name(), instance);
      res.unknown.push_back(name);
    } else if (!a->writable()) {
      WARNING("OLT {} ONU {}  Non-modifiable attribute '{}' in OMCI Set Request to ME {}/{}", olt_addr_, osn_, name,
              cls.name(), instance);
      res.read_only.push_back(name);
    } else if (!(value.is_array() && value.empty())) {
      todo.emplace_back(name, std::move(value));
    }
  }
  bool sent = false;
  while (!todo.empty()) {
    ordered_json group = ordered_json::object();
    size_t left = kSetBudget;
    size_t taken = 0;
    for (auto& [name, value] : todo) {
      const size_t size = cls.attribute(name)->request_size();
      if (size >= left) break;
      if (value.is_array()) {
        // One table row per Set: the row closes the group.
        group[name] = value.front();
        value.erase(value.begin());
        if (value.empty()) ++taken;
        break;
      }
      group[name] = std::move(value);
      left -= size;
      ++taken;
    }
    if (group.empty()) {
      ERROR("OLT {} ONU {}  Unable to build request due to an invalid attribute value ({}) when modifying OMCI ME "
            "Class: {} ID: {}",
            olt_addr_, osn_, todo.front().first, cls.name(), instance);
      res.sent_ok = false;
      return res;
    }
    todo.erase(todo.begin(), todo.begin() + static_cast<ptrdiff_t>(taken));
    std::vector<std::string> names;
    for (auto& [n, v] : group.items()) names.push_back(n);
    const uint16_t mask = cls.mask_for_list(names);
    Bytes contents = be16_bytes(mask);
    try {
      OrvikOmciMaskedDataStandalone("Set", cls, mask).encode(contents, group);
    } catch (const EncodeError&) {
      ERROR("OLT {} ONU {}  Unable to build request due to an invalid attribute value ({}) when modifying OMCI ME "
            "Class: {} ID: {}",
            olt_addr_, osn_, masked_for_log(cls, group).dump(), cls.name(), instance);
      res.sent_ok = false;
      return res;
    }
    OmciReply r = request(OmciSet, cls.class_id(), instance, contents);
    res.status = r.status;
    sent = true;
    if (!r.status.ok()) {
      ERROR("OLT {} ONU {}  {} error modifying OMCI ME Class: {} ID: {}", olt_addr_, osn_, r.status.text(),
            cls.name(), instance);
      res.sent_ok = false;
      return res;
    }
  }
  res.sent_ok = sent;
  return res;
}

bool OmciCommon_1904_2::create_me(const std::string& class_name, uint16_t instance, const ordered_json& attributes) {
  const EntityClass* cls = getClassFromClassName(class_name);
  if (!cls) {
    ERROR("OLT {} ONU {}  Unable to Create unsupported OMCI Entity: {}", olt_addr_, osn_, class_name);
    return false;
  }
  if (!classSupportsCreate(cls)) {
    ERROR("OLT {} ONU {}  Create is not supported for OMCI Entity: {}", olt_addr_, osn_, class_name);
    return false;
  }
  ordered_json given = attributes.is_object() ? attributes : ordered_json::object();
  try {
    fixups_to_frame(*cls, given);
  } catch (const EncodeError&) {
    ERROR("OLT {} ONU {}  Unable to build request due to an invalid attribute value when creating OMCI ME Class: {} "
          "ID: {}",
          olt_addr_, osn_, cls->name(), instance);
    return false;
  }
  ordered_json create_values = ordered_json::object();
  ordered_json extras = ordered_json::object();
  for (const auto& [name, value] : given.items()) {
    const EntityClassAttribute* a = cls->attribute(name);
    if (!a || name == "managed_entity_id") {
      WARNING("OLT {} ONU {}  Unknown attribute '{}' in OMCI Create Request to ME Class:{} ID: {}", olt_addr_, osn_,
              name, cls->name(), instance);
    } else if (a->set_by_create()) {
      create_values[name] = value;
    } else if (a->writable()) {
      extras[name] = value;
    } else {
      WARNING("OLT {} ONU {}  Non-modifiable attribute '{}' in OMCI Create Request to ME Class:{} ID: {}", olt_addr_,
              osn_, name, cls->name(), instance);
    }
  }
  Bytes contents;
  try {
    contents = encode_create_contents(cls, create_values);
  } catch (const EncodeError&) {
    ERROR("OLT {} ONU {}  Unable to build request due to an invalid attribute value when creating OMCI ME Class: {} "
          "ID: {}",
          olt_addr_, osn_, cls->name(), instance);
    return false;
  }
  OmciReply r = request(OmciCreate, cls->class_id(), instance, contents);
  if (!r.status.ok()) {
    ERROR("OLT {} ONU {}  {} error creating OMCI ME Class: {} ID: {}", olt_addr_, osn_, r.status.text(), cls->name(),
          instance);
    return false;
  }
  if (!extras.empty() && !set_prepared(*cls, instance, std::move(extras))) {
    delete_me(class_name, instance);
    return false;
  }
  return true;
}

bool OmciCommon_1904_2::delete_me(const std::string& class_name, uint16_t instance) {
  const EntityClass* cls = getClassFromClassName(class_name);
  if (!cls) {
    ERROR("OLT {} ONU {}  Unable to Delete unsupported OMCI Entity: {}", olt_addr_, osn_, class_name);
    return false;
  }
  if (!classSupportsDelete(cls)) {
    ERROR("OLT {} ONU {}  Delete is not supported for OMCI Entity: {}", olt_addr_, osn_, class_name);
    return false;
  }
  OmciReply r = request(OmciDelete, cls->class_id(), instance, {});
  if (!r.status.ok()) {
    ERROR("OLT {} ONU {}  {} error deleting OMCI ME Class: {} ID: {}", olt_addr_, osn_, r.status.text(), cls->name(),
          instance);
    return false;
  }
  return true;
}

// ---- MIB and alarms ----

std::optional<int> OmciCommon_1904_2::mib_upload() {
  OmciReply r = request(OmciMibUpload, kOntData, 0, {});
  if (!r.status.is_answered() || r.message.size() < kCountOffset + 2) return std::nullopt;
  return get_be16(r.message, kCountOffset);
}

MibUploadNextRecord OmciCommon_1904_2::mib_upload_next(uint16_t sequence) {
  MibUploadNextRecord rec;
  OmciReply r = request(OmciMibUploadNext, kOntData, 0, be16_bytes(sequence));
  rec.status = r.status;
  if (!r.status.is_answered()) return rec;
  MibUploadRecord m = decode_mib_upload_next(r.message);
  rec.class_id = m.class_id;
  rec.instance = m.instance;
  const EntityClass* cls = getClassFromClassType(m.class_id);
  if (m.class_id >= VARDO_VEND_SPEC_BASE && m.class_id <= VARDO_VEND_SPEC_LAST &&
      !vendor_decodes_vendor_specific(vendor_id_))
    return rec;
  if (!cls) {
    if (!reserved_class(m.class_id))
      INFO("OLT {} ONU {}  OMCI MIB Upload Command {} - Class {} is not supported", olt_addr_, osn_, sequence,
           m.class_id);
    return rec;
  }
  rec.decoded = true;
  rec.class_name = cls->name();
  rec.attributes = std::move(m.attributes);
  return rec;
}

MibImage OmciCommon_1904_2::mibUpload() {
  auto count = mib_upload();
  if (!count || *count == 0) {
    ERROR("OLT {} ONU {}  No response during MIB Upload - aborting", olt_addr_, osn_);
    return {};
  }
  INFO("OLT {} ONU {}  Uploading MIB: {} commands", olt_addr_, osn_, *count);
  MibImage image;
  for (int seq = 0; seq < *count; ++seq) {
    if (seq && seq % 50 == 0) DEBUG("OLT {} ONU {}  Sending MIB Upload command {}", olt_addr_, osn_, seq);
    MibUploadNextRecord rec = mib_upload_next(static_cast<uint16_t>(seq));
    if (!rec.status.is_answered()) {
      ERROR("OLT {} ONU {}  No response during MIB Upload - aborting", olt_addr_, osn_);
      return {};
    }
    if (!rec.decoded) continue;
    // Every record counts, in whatever order the ONU sends them: an instance
    // spread over records, or a class that comes back later, is merged.
    ordered_json& attrs = image[rec.class_name][rec.instance];
    if (!attrs.is_object()) attrs = ordered_json::object();
    for (auto& [name, value] : rec.attributes.items()) attrs[name] = std::move(value);
  }
  for (auto& [class_name, instances] : image) {
    const EntityClass* cls = getClassFromClassName(class_name);
    for (auto& [id, attrs] : instances) fixups_from_frame(*cls, attrs);
  }
  return image;
}

std::optional<int> OmciCommon_1904_2::get_all_alarms(uint8_t retrieval_mode) {
  const Bytes contents{retrieval_mode};
  OmciReply r = request(OmciGetAllAlarms, kOntData, 0, contents);
  if (!r.status.is_answered() || r.message.size() < kCountOffset + 2) return std::nullopt;
  return get_be16(r.message, kCountOffset);
}

std::optional<AlarmRecord> OmciCommon_1904_2::get_all_alarms_next(uint16_t sequence) {
  OmciReply r = request(OmciGetAllAlarmsNext, kOntData, 0, be16_bytes(sequence));
  if (!r.status.is_answered()) return std::nullopt;
  AlarmRecord rec;
  if (r.message.size() < kAlarmBitmapOffset + kAlarmBitmapLen) return rec;
  const uint16_t class_id = get_be16(r.message, OMCI_MIB_RSP_ME_CLASS);
  const EntityClass* cls = getClassFromClassType(class_id);
  if (!cls) {
    if (!reserved_class(class_id))
      INFO("OLT {} ONU {}  OMCI Get All Alarms Command {} - Class {} is not supported", olt_addr_, osn_, sequence,
           class_id);
    return rec;
  }
  rec.class_name = cls->name();
  rec.class_id = class_id;
  rec.instance = get_be16(r.message, OMCI_MIB_RSP_ME_INSTANCE);
  for (size_t i = 0; i < 8; ++i) rec.mask = rec.mask << 8 | r.message[kAlarmBitmapOffset + i];
  rec.alarms = alarmBitmapToAlarms(class_id, rec.mask);
  return rec;
}

std::vector<AlarmRecord> OmciCommon_1904_2::getAllAlarms(uint8_t retrieval_mode) {
  auto count = get_all_alarms(retrieval_mode);
  if (!count) {
    ERROR("OLT {} ONU {}  No response while getting alarms - aborting", olt_addr_, osn_);
    return {};
  }
  DEBUG("OLT {} ONU {}  Getting Alarms: {} commands", olt_addr_, osn_, *count);
  std::vector<AlarmRecord> out;
  for (int seq = 0; seq < *count; ++seq) {
    auto rec = get_all_alarms_next(static_cast<uint16_t>(seq));
    if (!rec) {
      ERROR("OLT {} ONU {}  No response while getting alarms - aborting", olt_addr_, osn_);
      return {};
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

// ---- device requests ----

bool OmciCommon_1904_2::send_mib_reset(uint16_t instance) {
  OmciStatus s = request(OmciMibReset, kOntData, instance, {}).status;
  if (!s.ok()) ERROR("OLT {} ONU {}  {} error sending MIB Reset", olt_addr_, osn_, s.text());
  return s.ok();
}

bool OmciCommon_1904_2::send_ont_reset() {
  OmciStatus s = request(OmciReboot, getClassFromClassName("OnuG")->class_id(), 0, {}).status;
  if (!s.ok()) ERROR("OLT {} ONU {}  {} error reseting ONT", olt_addr_, osn_, s.text());
  return s.ok();
}

bool OmciCommon_1904_2::send_synchronize_time(int year, int month, int day, int hour, int minute, int second) {
  Bytes contents;
  put_be16(contents, static_cast<uint16_t>(year));
  for (int v : {month, day, hour, minute, second}) contents.push_back(static_cast<uint8_t>(v));
  OmciStatus s = request(OmciSynchronizeTime, getClassFromClassName("OnuG")->class_id(), 0, contents).status;
  if (!s.ok()) ERROR("OLT {} ONU {}  {} error synchronizing time", olt_addr_, osn_, s.text());
  return s.ok();
}

bool OmciCommon_1904_2::send_test(const std::string& class_name, uint16_t instance, uint8_t test_id) {
  const EntityClass* cls = getClassFromClassName(class_name);
  if (!cls || (class_name != "CircuitPack" && class_name != "OnuG" && class_name != "AniG")) {
    ERROR("OLT {} ONU {}  Unable to Send Test to unsupported OMCI Entity: {}", olt_addr_, osn_, class_name);
    last_reason_ = OmciStatus::answered(OmciCmdNotSupported);
    return false;
  }
  const Bytes contents{test_id};
  return request(OmciTest, cls->class_id(), instance, contents).status.ok();
}

// ---- software download ----

StartDownloadResult OmciCommon_1904_2::send_start_software_download(uint16_t instance, uint8_t window_size_minus_one,
                                                                    uint32_t image_size, bool extended) {
  Bytes contents{window_size_minus_one};
  put_be32(contents, image_size);
  contents.push_back(1);  // one circuit pack
  put_be16(contents, instance);
  const uint16_t cls = getClassFromClassName("SoftwareImage")->class_id();
  OmciReply r = request(OmciStartSoftwareDownload, cls, instance, contents, extended);
  StartDownloadResult res{r.status, 0};
  const size_t at = extended ? 11 : 9;
  if (r.status.ok() && r.message.size() > at) res.window_size_minus_one = r.message[at];
  return res;
}

DownloadSectionResult OmciCommon_1904_2::send_download_section(uint16_t instance, uint8_t section, ByteView data,
                                                               bool last, bool extended) {
  Bytes contents{section};
  contents.insert(contents.end(), data.begin(), data.end());
  const uint16_t cls = getClassFromClassName("SoftwareImage")->class_id();
  if (last) {
    OmciReply r = request(OmciDownloadSectionLast, cls, instance, contents, extended);
    DownloadSectionResult res{r.status, std::nullopt};
    const size_t at = extended ? 11 : 9;
    if (r.status.is_answered() && r.message.size() > at) res.answered_section = r.message[at];
    return res;
  }
  auto ex = engine_->open();
  if (!ex) return {OmciStatus::send_failed(), std::nullopt};
  Bytes body;
  try {
    body = build_omci_message(take_tx_id(*ex), OmciDownloadSection, cls, instance, contents, extended);
  } catch (const EncodeError& e) {
    ERROR("OLT {} ONU {}  Unable to build OMCI {} for Class: {} ID: {} - {}", olt_addr_, osn_,
          omci_message_type_name(OmciDownloadSection), "SoftwareImage", instance, e.what());
    return {OmciStatus::send_failed(), std::nullopt};
  }
  // Sections inside a window are not acknowledged.
  return {send_omci_frame(body) ? OmciStatus::answered(OmciSuccess) : OmciStatus::send_failed(), std::nullopt};
}

OmciStatus OmciCommon_1904_2::send_end_software_download(uint16_t instance, uint32_t crc, uint32_t image_size,
                                                         bool extended) {
  Bytes contents;
  put_be32(contents, crc);
  put_be32(contents, image_size);
  contents.push_back(1);
  put_be16(contents, instance);
  const uint16_t cls = getClassFromClassName("SoftwareImage")->class_id();
  // The ONU checks the image before it answers: the full default wait
  // applies whatever the engine's own time-out.
  return request(OmciEndSoftwareDownload, cls, instance, contents, extended, MAX_RESP_TIMEOUT).status;
}

bool OmciCommon_1904_2::send_activate_image(uint16_t instance, uint8_t flags) {
  const Bytes contents{flags};
  return request(OmciActivateImage, getClassFromClassName("SoftwareImage")->class_id(), instance, contents)
      .status.ok();
}

bool OmciCommon_1904_2::send_commit_image(uint16_t instance) {
  return request(OmciCommitImage, getClassFromClassName("SoftwareImage")->class_id(), instance, {}).status.ok();
}

}  // namespace wuro::omci
