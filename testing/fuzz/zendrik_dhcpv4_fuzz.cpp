// DHCPv4 messages from subscribers and servers, and the option 82 rewrite
// the relay applies to them. Parsing never throws or over-reads; a message
// written once is a fixed point of parse and write; the rewrite leaves one
// option 82 before END, or none.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/fuzz/fuzz_check.h"
#include "zendrik/parser/dhcpv4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Up to the first 0x00 of the leading bytes: the sub-options text of the
  // rewrite; the rest: the message.
  size_t cut = 0;
  while (cut < size && cut < 32 && data[cut] != 0) ++cut;
  const std::string_view sub_options(reinterpret_cast<const char*>(data), cut);
  const zendrik::ByteView message(data + (cut < size ? cut + 1 : cut), size - (cut < size ? cut + 1 : cut));

  auto d = zendrik::Dhcpv4::parse(message);
  if (!d) return 0;
  (void)d->parsed_options();
  (void)d->message_type();
  (void)d->to_text();
  FUZZ_CHECK(d->fits());
  zendrik::Bytes once;
  d->write(once);
  FUZZ_CHECK(once.size() == d->length());
  auto again = zendrik::Dhcpv4::parse(once);
  FUZZ_CHECK(again.ok());
  zendrik::Bytes twice;
  again->write(twice);
  FUZZ_CHECK(twice == once);

  const bool had_end = !d->options.empty() && d->options.back().code == 255;
  d->remove_opt_82();
  if (d->add_opt_82("olt1", "", sub_options)) {
    size_t n82 = 0;
    for (const auto& o : d->options) n82 += o.code == 82;
    FUZZ_CHECK(n82 <= 1);
    if (had_end) FUZZ_CHECK(d->options.back().code == 255);
    zendrik::Bytes rewritten;
    d->write(rewritten);
    FUZZ_CHECK(rewritten.size() == d->length());
  }
  return 0;
}
