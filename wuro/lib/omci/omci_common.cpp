#include "wuro/lib/omci/omci_common.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "common/text.h"
#include "wuro/lib/frame_dump.h"
#include "wuro/lib/frames.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::omci {

using nlohmann::ordered_json;

namespace {

constexpr uint32_t kTxIdMax = 32767;

int64_t micros(common::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

bool mac_bytes(const std::string& text, Bytes& out) {
  auto key = mac_key(text);
  if (!key) return false;
  for (int i = 5; i >= 0; --i) out.push_back(static_cast<uint8_t>(*key >> (8 * i)));
  return true;
}

}  // namespace

// The ONU's answers as the request engine reads them: the frame of the
// request's transaction id from the OLT's store, checked again on arrival.
// Called by the holder of the ONU's gate only.
class OmciCommon_1904_2::Answers final : public AnswerSource {
 public:
  explicit Answers(OmciCommon_1904_2& e) : e_(e) {}
  // The store is matched by transaction id: frames of other ids are passed
  // over there, never emptied here.
  void drain() override {}
  std::optional<Bytes> next_frame(common::Clock::time_point deadline, bool) override {
    OmciSniffer* s = e_.messages_ ? e_.messages_->sniffer() : nullptr;
    const common::Clock::duration left = deadline - e_.clock().now();
    if (!s || left <= common::Clock::duration::zero()) return std::nullopt;
    return s->get_frame_from_addr(left, false, e_.osn_, e_.olt_addr_, static_cast<uint16_t>(e_.engine_->last_tag()));
  }
  AnswerPiece classify(Bytes frame, std::uint32_t tag) override {
    if (frame.size() <= OMCI_FRAME_PAYLOAD_OFFSET) return AnswerPiece::other();
    ParsedOmci p = e_.handle_omci(ByteView(frame).subspan(OMCI_FRAME_PAYLOAD_OFFSET));
    if (!p.valid || p.vendor_id != e_.vendor_id_ || p.vssn != e_.vssn_ || p.trans_id != tag)
      return AnswerPiece::other();
    result = p.result;
    return AnswerPiece::whole(std::move(frame), true);
  }
  uint8_t result = 0;  // of the answer taken last

 private:
  OmciCommon_1904_2& e_;
};

std::string OmciStatus::text() const {
  switch (outcome) {
    case OmciOutcome::Answered: return omci_result_name(result);
    case OmciOutcome::TimedOut: return "Timeout";
    case OmciOutcome::SendFailed: return "Send Failed";
  }
  return "Timeout";
}

void OmciTimeStats::add(int64_t us) {
  if (min_us == 0 || us < min_us) min_us = us;
  max_us = std::max(max_us, us);
  total_us += us;
  ++count;
}

OmciCommon_1904_2::OmciCommon_1904_2(OmciTransport* messages, std::string vendor_id, std::string vssn,
                                     TxIdCallback getTxIdCb, int verbose, std::string olt_addr,
                                     RegisteredQuery onu_registered, common::Clock::duration rsp_timeout,
                                     common::Clock* clock)
    : messages_(messages),
      vendor_id_(std::move(vendor_id)),
      olt_addr_(std::move(olt_addr)),
      onu_registered_(std::move(onu_registered)),
      verbose_(verbose),
      rsp_timeout_(rsp_timeout),
      clock_(clock),
      getTxIdCb_(std::move(getTxIdCb)) {
  std::string digits = vssn;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
  digits = common::lower(digits);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  bool hex = digits.size() == 8 && std::all_of(digits.begin(), digits.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
             });
  if (!hex) {
    // The serial must never carry text into frames or the sniffer key.
    ERROR("OLT {} ONU {}{}  Invalid VSSN for OMCI", olt_addr_, vendor_id_, vssn);
    digits = "00000000";
  }
  // Frames carry exactly 4 vendor bytes: a longer id cut to 4, or a shorter
  // one filled, would address another ONU.
  vendor_ok_ = vendor_id_.size() == 4;
  if (!vendor_ok_) ERROR("OLT {} ONU {}{}  Invalid vendor id '{}' for OMCI: not 4 characters", olt_addr_, vendor_id_,
                         vssn, vendor_id_);
  vssn_number_ = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  vssn_ = "0x" + digits;
  osn_ = vendor_id_ + digits;
  std::random_device rd;
  RequestEngine::Options eo;
  eo.device = fmt::format("OLT {} ONU {}", olt_addr_, osn_);
  eo.protocol = "OMCI";
  eo.clock = clock_;
  eo.tag_min = 1;
  eo.tag_max = kTxIdMax;
  eo.first_tag = std::uniform_int_distribution<uint32_t>(10, kTxIdMax)(rd);
  engine_ = std::make_unique<RequestEngine>(std::move(eo));
  answers_ = std::make_unique<Answers>(*this);
}

OmciCommon_1904_2::~OmciCommon_1904_2() = default;

uint16_t OmciCommon_1904_2::take_tx_id(Exchange& ex) {
  if (getTxIdCb_) {
    if (auto id = getTxIdCb_()) {
      ex.use_tag(*id);
      return *id;
    }
  }
  return static_cast<uint16_t>(ex.next_tag());
}

uint16_t OmciCommon_1904_2::get_tx_id() {
  auto ex = engine_->open();
  if (!ex) return static_cast<uint16_t>(engine_->last_tag());
  return take_tx_id(*ex);
}

std::optional<Bytes> OmciCommon_1904_2::send_omci_frame(ByteView body) {
  if (!vendor_ok_) {
    ERROR("OLT {} ONU {}  OMCI frame not sent: invalid vendor id", olt_addr_, osn_);
    return std::nullopt;
  }
  OmciSocket* sock = messages_ ? messages_->socket() : nullptr;
  if (!sock) {
    // Nothing can answer a frame that never left: fail now instead of
    // waiting out every attempt.
    WARNING("OLT {} ONU {}  No socket to send OMCI frame", olt_addr_, osn_);
    return std::nullopt;
  }
  const auto t0 = clock().now();
  if (header_bytes_.empty()) {
    Bytes h;
    if (!mac_bytes(messages_->dst(), h) || !mac_bytes(messages_->src(), h)) {
      ERROR("OLT {} ONU {}  OMCI frame not sent!", olt_addr_, osn_);
      return std::nullopt;
    }
    put_be16(h, OMCI_ETHERTYPE);
    h.push_back(12);  // 1904.2 subtype OMCI
    h.insert(h.end(), vendor_id_.begin(), vendor_id_.end());
    put_be32(h, vssn_number_);
    header_bytes_ = std::move(h);
  }
  Bytes frame = header_bytes_;
  frame.insert(frame.end(), body.begin(), body.end());
  pad_to_min_tx(frame);
  if (verbose_ > 0) {
    std::printf("TX -----> %s\n", osn_.c_str());
    dump_frame(frame);
    std::printf("\n");
  }
  std::optional<Bytes> result = frame;
  try {
    size_t n = sock->send(frame);
    if (n != frame.size()) {
      WARNING("OLT {} ONU {}  Not all bytes sent in OMCI message", olt_addr_, osn_);
      result.reset();
    }
  } catch (const std::exception&) {
    ERROR("OLT {} ONU {}  OMCI frame not sent!", olt_addr_, osn_);
    result.reset();
  }
  send_stats_.add(micros(clock().now() - t0));
  return result;
}

ParsedOmci OmciCommon_1904_2::handle_omci(ByteView payload) {
  ParsedOmci p = parse_omci_payload(payload);
  if (!p.valid) return p;
  const std::string type = omci_message_type_name(p.msg_type);
  if (p.device_id == DEVICE_IDENTIFIER_OMCI_EXTENDED && !is_software_download_response(p.msg_type))
    ERROR("OLT {} ONU {}  OMCI {}  Response not expected in Extended OMCI format", olt_addr_, osn_, type);
  if (response_has_no_result(p.msg_type)) p.result = OmciSuccess;
  const bool quiet = p.result == OmciSuccess || p.result == OmciAttrFailedUnknown ||
                     p.msg_type == OmciGetResponse || p.msg_type == OmciGetCurrentDataResponse ||
                     p.msg_type == OmciDownloadSectionResponse ||
                     (p.msg_type == OmciEndSoftwareDownloadResponse && p.result == OmciDeviceBusy);
  if (!quiet)
    ERROR("OLT {} ONU {}  OMCI {}  Request failed for Class: {} ({}) Instance: 0x{:04x} - Result: {}", olt_addr_,
          osn_, type, getClassNameFromClassType(p.class_id), p.class_id, p.instance, omci_result_name(p.result));
  return p;
}

std::string OmciCommon_1904_2::context_text(const std::optional<OmciContext>& c) const {
  if (!c) return "";
  return fmt::format("(Req: {}  ME: {}/{})", omci_message_type_name(c->msg_type),
                     getClassNameFromClassType(c->class_id), c->instance);
}

OmciReply OmciCommon_1904_2::await_reply(Exchange& ex, uint16_t trans_id, common::Clock::duration timeout,
                                         const std::optional<OmciContext>& context) {
  OmciReply reply;
  if (!messages_ || !messages_->sniffer()) {
    WARNING("OLT {} ONU {}  Internal error handling OMCI {}", olt_addr_, osn_, context_text(context));
    last_reason_ = reply.status;
    return reply;
  }
  const RawReply r = ex.await(*answers_, timeout, false);
  if (r.answered()) {
    rsp_stats_.add(micros(r.elapsed));
    reply.status = OmciStatus::answered(answers_->result);
    reply.message.assign(r.body->begin() + OMCI_FRAME_HEADER_LEN, r.body->end());
    last_reason_ = reply.status;
    return reply;
  }
  ++timeouts_;
  if (trans_id == 0)
    WARNING("OLT {} ONU {}  No OMCI response for Transaction  {}", olt_addr_, osn_, context_text(context));
  else
    WARNING("OLT {} ONU {}  No OMCI response for Transaction: 0x{:08x}  {}", olt_addr_, osn_, trans_id,
            context_text(context));
  last_reason_ = reply.status;
  return reply;
}

OmciReply OmciCommon_1904_2::send_with_retries(Exchange& ex, ByteView body, uint16_t trans_id,
                                               common::Clock::duration timeout,
                                               const std::optional<OmciContext>& context) {
  OmciReply reply;
  for (int attempts = 0; attempts < MAX_NUM_ATTEMPTS;) {
    if (stop_.stop_requested()) break;
    if (!send_omci_frame(body)) {
      reply = OmciReply{OmciStatus::send_failed(), {}};
      last_reason_ = reply.status;
      return reply;
    }
    reply = await_reply(ex, trans_id, timeout, context);
    if (reply.status.is_answered()) return reply;
    // Without a sniffer no answer can ever be seen: sending again is useless.
    if (!registered() || !messages_->sniffer()) break;
    ++attempts;
  }
  return reply;
}

OmciReply OmciCommon_1904_2::get_omci_rsp_w_frame(uint16_t trans_id, common::Clock::duration timeout,
                                                  const std::optional<OmciContext>& context) {
  auto ex = engine_->open();
  if (!ex) {
    last_reason_ = OmciStatus::timed_out();
    return OmciReply{last_reason_, {}};
  }
  ex->use_tag(trans_id);
  return await_reply(*ex, trans_id, timeout, context);
}

OmciStatus OmciCommon_1904_2::get_omci_rsp(uint16_t trans_id, common::Clock::duration timeout,
                                           const std::optional<OmciContext>& context) {
  return get_omci_rsp_w_frame(trans_id, timeout, context).status;
}

OmciReply OmciCommon_1904_2::get_omci_rsp_w_retries(ByteView body, uint16_t trans_id,
                                                    common::Clock::duration timeout,
                                                    const std::optional<OmciContext>& context) {
  auto ex = engine_->open();
  if (!ex) {
    last_reason_ = OmciStatus::send_failed();
    return OmciReply{last_reason_, {}};
  }
  ex->use_tag(trans_id);
  return send_with_retries(*ex, body, trans_id, timeout, context);
}

OmciStatus OmciCommon_1904_2::get_omci_reason_w_retries(ByteView body, uint16_t trans_id,
                                                        common::Clock::duration timeout,
                                                        const std::optional<OmciContext>& context) {
  return get_omci_rsp_w_retries(body, trans_id, timeout, context).status;
}

int OmciCommon_1904_2::get_timeouts(bool clear_on_read) {
  int n = timeouts_;
  if (clear_on_read) timeouts_ = 0;
  return n;
}

ordered_json OmciCommon_1904_2::get_omci_msg_stats() const {
  ordered_json s = ordered_json::object();
  s["OMCI/OAM Responses"] = rsp_stats_.count;
  s["OMCI/OAM Resp Time Min"] = rsp_stats_.min_us;
  s["OMCI/OAM Resp Time Max"] = rsp_stats_.max_us;
  s["OMCI/OAM Resp Time Avg"] = rsp_stats_.avg();
  s["OMCI/OAM Timeouts"] = timeouts_;
  s["OMCI/OAM Requests"] = send_stats_.count;
  s["OMCI/OAM Time to Send Min"] = send_stats_.min_us;
  s["OMCI/OAM Time to Send Max"] = send_stats_.max_us;
  s["OMCI/OAM Time to Send Avg"] = send_stats_.avg();
  return s;
}

void OmciCommon_1904_2::clear_omci_msg_stats() {
  send_stats_ = {};
  rsp_stats_ = {};
  timeouts_ = 0;
}

}  // namespace wuro::omci
