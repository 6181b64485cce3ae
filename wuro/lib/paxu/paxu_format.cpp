/*
 * Turns one format text into a tree by recursive descent. top() chooses between a lone form, which
 * starts with '-', and a record of named forms; form() strips the "-{" and "}" wrapper and hands
 * the inside to content(), which may call form() or record() again. The parsing methods share the
 * cursor pos_, and a failed one returns nullopt without rewinding it, so its caller must give up
 * as well. A separate lookup maps type codes to wire types.
 */
#include "wuro/lib/paxu/paxu_format.h"

namespace wuro::paxu {
namespace {

constexpr std::string_view kTypes[] = {"UI", "EN", "SI", "MAC", "OC", "CA", "OA", "VD"};

// Recursive descent over the text; depth is bounded by the text's own
// nesting, and the texts are the dictionary's constants.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<PaxuFormat> top() {
    if (s_.empty()) return PaxuFormat{};
    auto f = s_[0] == '-' ? form() : record();
    // Leftover text fails the parse: "-{UI}}" yields a good form of five characters, but pos_ 5
    // then differs from size 6.
    if (!f || pos_ != s_.size()) return std::nullopt;
    return f;
  }

 private:
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  static PaxuFormat list_of(PaxuFormat e) {
    PaxuFormat l;
    l.kind = PaxuFormat::Kind::List;
    l.element.push_back(std::move(e));
    return l;
  }

  // "-{" content "}" ["+"]
  std::optional<PaxuFormat> form() {
    if (!eat('-') || !eat('{')) return std::nullopt;
    auto c = content();
    if (!c || !eat('}')) return std::nullopt;
    if (eat('+')) return list_of(std::move(*c));
    return c;
  }

  // A type code, a nested form, a braced record list "{...}+", or a record.
  std::optional<PaxuFormat> content() {
    if (at('{')) {
      ++pos_;
      auto r = record();
      if (!r || !eat('}') || !eat('+')) return std::nullopt;
      return list_of(std::move(*r));
    }
    if (at('-')) return form();
    for (auto t : kTypes) {
      // A code counts only when '}' follows at once, so a field name may begin with one: in
      // "-{OAM-{UI}}" the "OA" is followed by 'M', and record() reads the field OAM.
      if (s_.substr(pos_, t.size()) == t && pos_ + t.size() < s_.size() && s_[pos_ + t.size()] == '}') {
        pos_ += t.size();
        PaxuFormat f;
        f.kind = PaxuFormat::Kind::Simple;
        f.type = std::string(t);
        return f;
      }
    }
    return record();
  }

  // field ("," " "* field)*, a field being a name and a form.
  std::optional<PaxuFormat> record() {
    PaxuFormat r;
    r.kind = PaxuFormat::Kind::Record;
    while (true) {
      auto end = s_.find("-{", pos_);
      if (end == std::string_view::npos || end == pos_) return std::nullopt;
      std::string name(s_.substr(pos_, end - pos_));
      if (name.find_first_of("{},") != std::string::npos) return std::nullopt;
      pos_ = end;
      auto f = form();
      if (!f) return std::nullopt;
      r.fields.push_back({std::move(name), std::move(*f)});
      // A comma demands another field, so a trailing comma fails at the next find().
      if (!eat(',')) break;
      while (eat(' ')) {
      }
    }
    return r;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<PaxuFormat> parse_paxu_format(std::string_view text) { return Parser(text).top(); }

std::optional<EcType> ec_type_of_format_type(std::string_view type) {
  if (type == "UI" || type == "EN") return EcType::UI;
  if (type == "SI") return EcType::SI;
  if (type == "MAC") return EcType::MAC;
  if (type == "OC") return EcType::OC;
  if (type == "CA") return EcType::CA;
  if (type == "OA") return EcType::OA;
  if (type == "VD") return EcType::VD;
  return std::nullopt;
}

}  // namespace wuro::paxu
