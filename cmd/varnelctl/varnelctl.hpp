// varnelctl: the administrators' command-line tool. Each run parses one
// command's options, checks the server address, the token and any names, sends
// one request to the admin API with the admin bearer token and prints the
// answer: a 2xx body re-indented as JSON on standard output, anything else as
// an error. Commands return their error; main prints it as "error: <text>".
//
// Everything runs on the main thread; the upload's body is produced while the
// HTTP client sends it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/base/options.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace varnel::ctl {

using Args = std::span<const std::string>;

// The options every network command shares, read after parsing.
struct Common {
  std::string server;
  std::string token;
  bool insecure = false;
};

// Registers -server, -token and -insecure-skip-verify on set, with the
// defaults from VARNEL_SERVER_URL and VARNEL_ADMIN_TOKEN.
void common(Options& set, Common& values);

// Parses args into set; an option error or a help request fails the command
// after the option library has written its message and the option list.
Status parseOptions(Options& set, Args args);

// Refuses a missing server or token, an address that is not an absolute URL,
// and a scheme other than https without -insecure-skip-verify.
Status validateClient(const Common& c);

// Refuses a name that breaks the name rule, naming the label and the value.
Status validateRepositoryName(std::string_view label, std::string_view value);

// A repeatable text option: each occurrence appends its value.
class multiFlag : public Options::Value {
 public:
  Status set(std::string_view text) override;
  std::string text() const override;  // the values joined with ","
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// A request to the admin API: the server address without its trailing "/"s,
// then path; with the admin bearer token.
httpclient::Request apiRequest(const Common& c, std::string method, std::string_view path);

// The status and the first 20 MiB of an answer's body.
struct Answer {
  int status = 0;
  std::string body;
};
// Sends request with a client built for this command (TLS verification per
// -insecure-skip-verify, 15 minutes for the whole exchange).
Result<Answer> send(const Common& c, const httpclient::Request& request);
// A 2xx answer is written to standard output; any other fails with
// "HTTP <status>: <body trimmed>".
Status print(const Answer& answer);
// send, then print.
Status doAndPrint(const Common& c, const httpclient::Request& request);

// The commands; each takes the arguments after its command word.
Status getList(Args args, std::string_view path);
Status upload(Args args);
Status profileSet(Args args);

}  // namespace varnel::ctl
