#pragma once
// The connection URI of the daemons, built from the init file's "MongoDB"
// section, and the copy of a URI that may be logged.
//
// User name, password and every option value are percent-encoded (RFC 3986
// unreserved characters stay): the driver decodes only %XX, so a blank
// written as "+" would never log in, and a raw "&" in a CA path or a
// replica-set name would add an option.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace common::mongo {

struct UriOptions {
  // Refuse keys of the wrong JSON type (text keys, boolean flags) with the
  // controller's "Illegal value" error.
  bool type_check = false;
  // Add "compressors=snappy" when the section's "compression" is truthy.
  bool compression = true;
};

// Plain value type.
struct UriResult {
  std::string uri;    // empty when none could be built
  std::string error;  // the ERROR text; empty on success
};

// `section` is the "MongoDB" object. A non-empty "db_uri" is returned as it
// stands. The password is never part of an error text.
UriResult build_uri(const nlohmann::ordered_json& section, const std::string& password, UriOptions opts = {});

// Every byte except ASCII letters, digits, "_", ".", "-" and "~" as "%XX".
std::string percent_encode(std::string_view s);

// The URI with its user name and password each shown as "*", found by
// parsing the user information (the text before the last "@" of the
// authority), never by searching for the secret. When the end of the user
// information is uncertain (a raw "@" after it), more is masked, never less.
std::string mask_uri(std::string_view uri);

}  // namespace common::mongo
