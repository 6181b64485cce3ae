#include "wuro/lib/tracecall.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "wuro/lib/wuro_log.h"

namespace wuro {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_classes;  // guarded by g_mutex
std::atomic<bool> g_any{false};      // g_classes is not empty
std::atomic<bool> g_timing{false};

bool is_all(std::string_view s) {
  return s.size() == 3 && std::tolower(static_cast<unsigned char>(s[0])) == 'a' &&
         std::tolower(static_cast<unsigned char>(s[1])) == 'l' && std::tolower(static_cast<unsigned char>(s[2])) == 'l';
}

}  // namespace

void enable_trace(std::string_view classes, bool calc_time) {
  std::lock_guard g(g_mutex);
  g_timing = calc_time;
  if (classes.empty())
    g_classes.clear();
  else if (is_all(classes))
    g_classes = {"all"};
  else
    g_classes.emplace_back(classes);
  g_any = !g_classes.empty();
}

void enable_trace(const std::vector<std::string>& classes, bool calc_time) {
  std::lock_guard g(g_mutex);
  g_timing = calc_time;
  g_classes = classes;
  g_any = !g_classes.empty();
}

bool trace_enabled_for(std::string_view class_name) {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  std::lock_guard g(g_mutex);
  return std::any_of(g_classes.begin(), g_classes.end(),
                     [&](const std::string& c) { return c == "all" || c == class_name; });
}

std::vector<std::string> traced_classes() {
  std::lock_guard g(g_mutex);
  return g_classes;
}

bool trace_timing() { return g_timing.load(); }

namespace trace_detail {

std::string quote(std::string_view s) {
  std::string out = "'";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out + "'";
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void log_call(std::string_view class_name, const std::string& signature) {
  INFO("CALL  {}.{}", class_name, signature);
}

void log_timed_call(std::string_view class_name, const std::string& signature, common::Clock::duration elapsed) {
  INFO("CALL  {}.{} : {:.3f}", class_name, signature, common::Clock::in_seconds(elapsed));
}

}  // namespace trace_detail

TraceCall::~TraceCall() {
  // A method that ends by an exception gives no timing line.
  if (!timed_ || std::uncaught_exceptions() > exceptions_) return;
  try {
    const auto elapsed = common::default_clock().now() - start_;
    trace_detail::log_timed_call(class_name_, signature_, elapsed);
  } catch (...) {
  }
}

}  // namespace wuro
