// Sending a command's one request and printing what the server answered.
#include <cerrno>
#include <cstdio>

#include "cmd/varnelctl/varnelctl.hpp"
#include "internal/model/model.hpp"

namespace varnel::ctl {

namespace {

// 20 * 1,048,576 = 20,971,520 bytes, the limit given to the buffer that holds an answer's body.
constexpr std::int64_t kMaxBody = 20 << 20;
constexpr std::int64_t kTimeoutNs = 900'000'000'000;  // 15 minutes, body included

}  // namespace

// Fails only when no client could be made or the exchange itself failed. An HTTP error status
// still comes back as an Answer, and print turns it into an error.
Result<Answer> send(const Common& c, const httpclient::Request& request) {
  auto client = httpclient::Client::New(
      httpclient::Options{.insecure_skip_verify = c.insecure, .timeout_ns = kTimeoutNs});
  if (!client) return fail(client.error());
  httpclient::BufferHandler body(kMaxBody);
  auto response = (*client)->Do(request, body);
  if (!response) return fail(response.error());
  return Answer{response->status, body.text()};
}

Status print(const Answer& answer, bool as_received) {
  if (answer.status < 200 || answer.status > 299) {
    return fail(errorf("HTTP {}: {}", answer.status, trimSpace(answer.body)));
  }
  if (as_received) return writeOut(answer.body);
  // A body that can't be indented as JSON is printed as it came, with a newline added; as_received
  // adds nothing.
  std::string out = model::indentJSONValue(answer.body).value_or(answer.body);
  out += '\n';
  return writeOut(out);
}

Status writeOut(std::string_view text) {
  // fwrite may only fill stdio's buffer, so a full disk can show up first in the flush; without
  // that check the command would report success.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail(sysError("write", "/dev/stdout", errno));
  }
  return {};
}

Status doAndPrint(const Common& c, const httpclient::Request& request) {
  auto answer = send(c, request);
  if (!answer) return fail(answer.error());
  return print(*answer);
}

}  // namespace varnel::ctl
