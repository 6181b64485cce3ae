/*
 * Builds a private FreeRADIUS configuration and runs the server on it. The constructor copies the
 * installed tree, redirects its directories, replaces the site, the eap module, the clients and
 * the users with generated text, and then waits until the server is usable. The server's
 * test_detail module writes each request it authorizes to a file, which read_detail_file turns
 * back into records. The files must be complete before the process starts, as it reads them at
 * startup.
 */
#include "testing/peers/freeradius.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace testkit::peers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstalled = "/etc/freeradius/3.0";

// Values go between double quotes in FreeRADIUS's files.
const std::string& quoted_safe(const std::string& v, const char* what) {
  // Refuses what could end a quoted string early or start an escape in the generated files. The
  // result refers to the argument itself, so it is valid as long as the argument is.
  if (v.find_first_of("\"\\\n\r") != std::string::npos || v.empty())
    throw std::runtime_error(fmt::format("freeradius: {} must be non-empty, without quotes, backslashes or line breaks",
                                         what));
  return v;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One "key = value" line of radiusd.conf, wherever it is indented.
std::string set_line(std::string text, const std::string& key, const std::string& line) {
  // Neither "#" nor a longer key matches: "auth" finds "auth = no" but not "auth_badpass = no". A
  // missing key throws, so a changed installed file is noticed rather than silently left alone.
  const std::regex re("(^|\n)[ \t]*" + key + "[ \t]*=[^\n]*");
  if (!std::regex_search(text, re)) throw std::runtime_error("freeradius: radiusd.conf has no " + key);
  // The replacement is a format string, so a "$" in line would be expanded and not copied. Just
  // the first match changes; later lines with the same key stay.
  return std::regex_replace(text, re, "$1" + line, std::regex_constants::format_first_only);
}

// The installed sites would listen on every address, IPv6 too, and run the
// inner tunnel; this one does only what the tests use. The users file comes
// before eap, so that a user's EAP-Type chooses the first method.
std::string site(const FreeRadiusOptions& o) {
  // Doubled braces are literal ones for fmt. test_detail stands first in authorize so that a
  // request is recorded before a later module can reject it.
  return fmt::format(R"(server default {{
	listen {{
		type = auth
		ipaddr = {}
		port = {}
	}}
	authorize {{
		test_detail
		filter_username
		preprocess
		files
		eap {{
			ok = return
		}}
		pap
	}}
	authenticate {{
		Auth-Type PAP {{
			pap
		}}
		eap
	}}
	post-auth {{
		Post-Auth-Type REJECT {{
			attr_filter.access_reject
			eap
			remove_reply_message_if_eap
		}}
	}}
}}
)",
                     o.listen_address, o.auth_port);
}

// TLS 1.2 only: FreeRADIUS 3.2's TLS 1.3 for EAP is still marked experimental.
// No session cache, so every run does the full handshake.
std::string tls_section(const FreeRadiusTls& t) {
  return fmt::format(R"(	tls-config tls-common {{
		private_key_file = "{}"
		certificate_file = "{}"
		ca_file = "{}"
		random_file = /dev/urandom
		fragment_size = 1024
		cipher_list = "DEFAULT"
		tls_min_version = "1.2"
		tls_max_version = "1.2"
		cache {{
			enable = no
		}}
		verify {{
		}}
		ocsp {{
			enable = no
		}}
	}}
	tls {{
		tls = tls-common
	}}
)",
                     quoted_safe(t.private_key_file, "TLS key file"), quoted_safe(t.certificate_file, "TLS certificate file"),
                     quoted_safe(t.ca_file, "TLS CA file"));
}

}  // namespace

// A line without indentation opens a record, indented lines add to it, and an empty line closes
// it. An indented User-Name = "alice" becomes the pair User-Name, alice. A record the server is
// still writing comes back with the attributes it has so far.
std::vector<DetailRecord> read_detail_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<DetailRecord> out;
  std::string line;
  bool in_record = false;
  static const std::regex attr(R"(^\s+([A-Za-z0-9._:-]+) = (.*)$)");
  while (std::getline(in, line)) {
    if (line.empty()) {
      in_record = false;
      continue;
    }
    if (line[0] != ' ' && line[0] != '\t') {  // the time stamp that opens a record
      out.emplace_back();
      in_record = true;
      continue;
    }
    std::smatch m;
    if (in_record && std::regex_match(line, m, attr)) {
      std::string v = m[2];
      // The size test keeps a value that is a single quote character from being cut as if it were
      // a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.back().emplace_back(m[1], v);
    }
  }
  return out;
}

FreeRadiusServer::FreeRadiusServer(FreeRadiusOptions opts) : opts_(std::move(opts)) {
  if (!std::regex_match(opts_.listen_address, std::regex(R"(\*|[0-9A-Fa-f.:]+)")))
    throw std::runtime_error("freeradius: listen address must be '*' or an IP address: " + opts_.listen_address);
  if (!fs::is_directory(kInstalled)) throw std::runtime_error(std::string("freeradius: no ") + kInstalled);
  const fs::path raddb = fs::path(dir()) / "raddb";
  // Symbolic links are copied as links, which is how sites-enabled and mods-enabled usually refer
  // to their entries.
  fs::copy(kInstalled, raddb, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char* d : {"log", "run", "radacct"}) fs::create_directory(fs::path(dir()) / d);

  std::string conf = read_text(raddb / "radiusd.conf");
  conf = set_line(conf, "logdir", "logdir = " + dir() + "/log");
  conf = set_line(conf, "raddbdir", "raddbdir = " + raddb.string());
  conf = set_line(conf, "run_dir", "run_dir = " + dir() + "/run");
  conf = set_line(conf, "radacctdir", "radacctdir = " + dir() + "/radacct");
  // As root throughout: the files here belong to the test, not to freerad.
  conf = set_line(conf, "user", "#user = freerad");
  conf = set_line(conf, "group", "#group = freerad");
  conf = set_line(conf, "reject_delay", "reject_delay = 0");
  if (opts_.log_auth) conf = set_line(conf, "auth", "auth = yes");
  if (opts_.max_requests) conf = set_line(conf, "max_requests", fmt::format("max_requests = {}", opts_.max_requests));
  write_file((raddb / "radiusd.conf").string(), conf);

  // Removing the entry first makes the write below create a plain file instead of following a
  // copied link. A name that does not exist is no error for remove.
  for (const char* site_file : {"default", "inner-tunnel"}) fs::remove(raddb / "sites-enabled" / site_file);
  write_file((raddb / "sites-enabled" / "default").string(), site(opts_));

  fs::remove(raddb / "mods-enabled" / "eap");
  // fmt turns ${{max_requests}} into ${max_requests}, which the server resolves from radiusd.conf,
  // so the EAP session limit follows a changed max_requests. Without TLS options the last
  // placeholder is empty and just the md5 method remains.
  write_file((raddb / "mods-enabled" / "eap").string(), fmt::format(R"(eap {{
	default_eap_type = md5
	timer_expire = 60
	ignore_unknown_eap_types = no
	cisco_accounting_username_bug = no
	max_sessions = ${{max_requests}}
	md5 {{
	}}
{}}}
)",
                                                                    opts_.tls ? tls_section(*opts_.tls) : ""));
  // The header "%t" prints the unindented time line by which read_detail_file recognises a new
  // record.
  write_file((raddb / "mods-enabled" / "test_detail").string(),
             fmt::format("detail test_detail {{\n\tfilename = {}\n\tpermissions = 0600\n\theader = \"%t\"\n}}\n",
                         detail_file()));

  std::string clients;
  for (const auto& c : opts_.clients) {
    clients += fmt::format("client {} {{\n\tipaddr = {}\n\tsecret = \"{}\"\n\trequire_message_authenticator = no\n}}\n",
                           quoted_safe(c.name, "client name"), quoted_safe(c.address, "client address"),
                           quoted_safe(c.secret, "client secret"));
  }
  // Replaces the installed client list, so a request from an address outside opts_.clients gets no
  // answer.
  write_file((raddb / "clients.conf").string(), clients);
  std::string users;
  for (const auto& u : opts_.users) {
    users += fmt::format("\"{}\" Cleartext-Password := \"{}\"\n", quoted_safe(u.name, "user name"),
                         quoted_safe(u.password, "user password"));
  }
  if (opts_.tls)
    for (const auto& u : opts_.tls->users) users += fmt::format("\"{}\" EAP-Type := TLS\n", quoted_safe(u, "TLS user name"));
  write_file((raddb / "mods-config" / "files" / "authorize").string(), users);

  // In the foreground with its log on stdout, so that the wait below can see the ready line.
  proc_ = std::make_unique<PeerProcess>(
      SpawnOptions{{"freeradius", "-f", "-l", "stdout", "-d", raddb.string()}, opts_.netns, {}, dir()});
  // The log line alone is not enough: the process must also hold a UDP socket on auth_port. The
  // two waits each get the full ready_limit, so a start may take up to twice that, 30 s by
  // default.
  const bool ok = proc_->wait_for_output("Ready to process requests", opts_.ready_limit) &&
                  wait_until([&] { return holds_udp_socket(proc_->pid(), opts_.auth_port, false) ||
                                          holds_udp_socket(proc_->pid(), opts_.auth_port, true); },
                             opts_.ready_limit);
  // A throw from the constructor skips ~FreeRadiusServer; the members are still destroyed, proc_
  // before dir_.
  if (!ok) throw std::runtime_error("freeradius did not become ready; output:\n" + proc_->output());
}

FreeRadiusServer::~FreeRadiusServer() {
  // Stopped here while dir_ still exists, because the server's configuration, log and detail file
  // are in it.
  if (proc_) proc_->stop();
}

}  // namespace testkit::peers
