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

#include "common/clock.h"

namespace common::mongo {

// How long the driver waits for a server, a connection and a reply; zero
// leaves the driver's own default (30 s, 10 s and 5 minutes, long enough to
// hold a stopping program). Plain value type.
struct UriTimeouts {
  Clock::duration server_selection{};
  Clock::duration connect{};
  Clock::duration socket{};
};

// The layer's defaults: a few seconds each, so a stop request is honoured
// soon also while the database is unreachable or frozen.
inline constexpr UriTimeouts kDefaultUriTimeouts{std::chrono::seconds(4), std::chrono::seconds(3),
                                                 std::chrono::seconds(5)};

// Plain value type.
struct UriOptions {
  // Refuse keys of the wrong JSON type (text keys, boolean flags) with the
  // controller's "Illegal value" error.
  bool type_check = false;
  // Add "compressors=snappy" when the section's "compression" is truthy.
  bool compression = true;
  // Written as serverSelectionTimeoutMS, connectTimeoutMS and socketTimeoutMS
  // after the other options, each when not zero.
  UriTimeouts timeouts{};
};

// Plain value type.
struct UriResult {
  std::string uri;    // empty when none could be built
  std::string error;  // the ERROR text; empty on success
};

// `section` is the "MongoDB" object. A non-empty "db_uri" is returned as it
// stands (the layer adds the time-outs it lacks when it parses it). The
// password is never part of an error text.
UriResult build_uri(const nlohmann::ordered_json& section, const std::string& password, UriOptions opts = {});

// Every byte except ASCII letters, digits, "_", ".", "-" and "~" as "%XX".
std::string percent_encode(std::string_view s);

// The URI with its user name and password each shown as "*", found by
// parsing the user information (the text before the last "@" of the
// authority), never by searching for the secret. When the end of the user
// information is uncertain (a raw "@" after it), more is masked, never less.
std::string mask_uri(std::string_view uri);

}  // namespace common::mongo
