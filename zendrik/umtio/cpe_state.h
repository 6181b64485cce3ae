#pragma once
// Helpers of the CPE state documents. Stateless: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrik {

std::string base64_encode(const std::vector<uint8_t>& bytes);
// Nothing when the text is not padded Base64.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// The states after which the writer stops watching an exchange.
bool is_final_eapol_state(std::string_view s);
bool is_final_pppoe_state(std::string_view s);
bool is_final_dhcpv4_state(std::string_view s);
bool is_final_dhcpv6_state(std::string_view s);

}  // namespace zendrik
