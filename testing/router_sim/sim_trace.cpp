/*
 * Keeps trace records and router log entries both in memory and in files, so a test can read
 * either side. Each buffer has one TraceStore, shared by the returned handle and the name map;
 * tracing on the handle formats a line and adds it there, and the store bounds file and memory by
 * the same size. Operator messages and syslog lines meet in one log, which is not trimmed. Writers
 * update file and memory under one mutex, then wake the waiters; a store's mutex is separate from
 * the log's.
 */
#include "testing/router_sim/sim_trace.h"

#include <filesystem>
#include <fstream>

namespace router_sim {

using dravel::platform::kOk;

namespace {

// reading: a record is one line, "<place> <text>"; line ends inside the
// text become blanks so that each record stays one line.
std::string record_line(std::string_view place, std::string_view text) {
  std::string line;
  line.reserve(place.size() + text.size() + 2);
  line.append(place);
  line.push_back(' ');
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

class SimTraceBuffer final : public dravel::platform::TraceBuffer {
 public:
  SimTraceBuffer(std::string name, std::shared_ptr<TraceStore> store) : name_(std::move(name)), store_(std::move(store)) {}
  const std::string& name() const override { return name_; }
  void tbtrace(std::uint64_t, std::string_view place, std::string_view text) override { store_->add(place, text); }

 private:
  std::string name_;
  std::shared_ptr<TraceStore> store_;  // the test reads it after dravel is gone
};

}  // namespace

TraceStore::TraceStore(std::string name, std::string file, std::size_t size)
    : name_(std::move(name)), file_(std::move(file)), size_(size) {
  std::ofstream(file_, std::ios::trunc);
}

void TraceStore::add(std::string_view place, std::string_view text) {
  std::string line = record_line(place, text);
  // A record longer than the whole buffer is cut and so loses its line end. It then fills all
  // size_ bytes and stands alone, and the next add drops it, so no later record is joined to it in
  // the file.
  if (line.size() > size_) line.resize(size_);
  std::lock_guard g(m_);
  // With size_ 32768, a record that would pass the limit drops old ones until the total including
  // it is at most 24576, which leaves at least 8192 bytes for plain appends before the next
  // rewrite.
  if (bytes_ + line.size() > size_) {
    // reading: a full buffer drops its oldest records, a quarter of its size
    // at a time, so the file is rewritten only now and then.
    while (!lines_.empty() && bytes_ + line.size() > size_ - size_ / 4) {
      bytes_ -= lines_.front().size();
      lines_.pop_front();
      ++dropped_;
    }
    lines_.push_back(std::move(line));
    bytes_ += lines_.back().size();
    rewrite_locked();
  } else {
    // The temporary stream closes at the end of the statement, so the record is written out before
    // add returns. It must come before line is moved from.
    std::ofstream(file_, std::ios::app) << line;
    lines_.push_back(std::move(line));
    bytes_ += lines_.back().size();
  }
  cv_.notify_all();
}

// The caller must hold m_, as lines_ is walked without locking here.
void TraceStore::rewrite_locked() {
  std::ofstream out(file_, std::ios::trunc);
  for (const auto& l : lines_) out << l;
}

std::vector<std::string> TraceStore::lines() const {
  std::lock_guard g(m_);
  std::vector<std::string> v;
  for (const auto& l : lines_) v.push_back(l.substr(0, l.size() - (l.ends_with('\n') ? 1 : 0)));
  return v;
}

std::size_t TraceStore::count() const {
  std::lock_guard g(m_);
  return dropped_ + lines_.size();
}

bool TraceStore::wait_for(std::string_view text, std::chrono::milliseconds limit, std::size_t from) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] {
    // from counts since creation, but lines_ has lost its first dropped_ records: from 10 with 4
    // dropped starts at index 6, from 3 at index 0. It is worked out on each wake because dropped_
    // can grow during the wait.
    for (std::size_t i = from > dropped_ ? from - dropped_ : 0; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return true;
    return false;
  });
}

// log_file_ is built from the member dir_, which is declared first and so already set; the
// parameter has been moved from by then.
SimTrace::SimTrace(std::string dir, Faults& faults)
    : dir_(std::move(dir)), log_file_(dir_ + "/router_log.jsonl"), faults_(faults) {
  std::filesystem::create_directories(dir_ + "/trace");
  std::ofstream(log_file_, std::ios::trunc);
}

Made<dravel::platform::TraceBuffer> SimTrace::tracebuf_init2(const std::string& name, std::size_t size) {
  if (Status s = faults_.check("tracebuf_init2:" + name); s != kOk) return {nullptr, s};
  if (Status s = faults_.check("tracebuf_init2"); s != kOk) return {nullptr, s};
  if (name.empty() || size == 0 || name.find("..") != std::string::npos ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-/") != std::string::npos)
    return {nullptr, dravel::platform::kInvalidArgument};
  // "dravel/error" -> <dir>/trace/dravel/error
  const std::string file = dir_ + "/trace/" + name;
  // An ofstream does not create directories, so they must exist before TraceStore opens the file.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  auto store = std::make_shared<TraceStore>(name, file, size);
  {
    std::lock_guard g(m_);
    buffers_[name] = store;
  }
  return {std::make_unique<SimTraceBuffer>(name, std::move(store)), kOk};
}

// Missing arguments leave their place empty and extra ones are ignored: "%s of %d" with only "3"
// gives "3 of ". Inserted text is not searched for further places.
std::string fill_format(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd')) {
      if (next < args.size()) out += args[next];
      ++next;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

void SimTrace::log_entry(nlohmann::ordered_json j) {
  std::lock_guard g(m_);
  // Written under the lock so that the file and log_ keep the same order; dump has to precede the
  // move.
  std::ofstream(log_file_, std::ios::app) << j.dump() << '\n';
  log_.push_back(std::move(j));
  cv_.notify_all();
}

Status SimTrace::oper_errmsg(const dravel::platform::MessageDescriptor& d, int severity,
                             const std::vector<std::string>& args) {
  // A call made to fail returns before log_entry and leaves no entry.
  if (Status s = faults_.check("oper_errmsg"); s != kOk) return s;
  // reading: the router log's entry of an operator message, one JSON object a line.
  log_entry({{"kind", "oper_errmsg"},
             {"facility", d.facility},
             {"sub_facility", d.sub_facility},
             {"mnemonic", d.mnemonic},
             {"descr_severity", d.severity},
             {"severity", severity},
             {"id", d.message_id},
             {"args", args},
             {"text", fill_format(d.format, args)}});
  return kOk;
}

void SimTrace::zqr_syslog(int level, std::string_view text) {
  log_entry({{"kind", "syslog"}, {"level", level}, {"text", std::string(text)}});
}

std::shared_ptr<TraceStore> SimTrace::buffer(const std::string& name) const {
  std::lock_guard g(m_);
  auto it = buffers_.find(name);
  return it == buffers_.end() ? nullptr : it->second;
}

std::vector<nlohmann::ordered_json> SimTrace::log() const {
  std::lock_guard g(m_);
  return log_;
}

bool SimTrace::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  // The whole log is searched, so an entry logged before the call counts too.
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& j : log_)
      if (j.value("text", "").find(text) != std::string::npos) return true;
    return false;
  });
}

}  // namespace router_sim
