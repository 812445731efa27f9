// Open-loop load for the fleet benchmark: client reports and conditional
// manifest polls sent on a fixed schedule over keep-alive connections, never
// waiting for earlier answers (a request that finds no idle connection opens
// a new one). Latency counts from the moment the schedule gave the request,
// so a server that falls behind is charged for the wait.
//
//   fleet_load PORTS CLIENT_TOKEN ETAG CLIENTS REPORTS_PER_S POLLS_PER_S SECONDS DRAIN_SECONDS
//
// PORTS is one port on 127.0.0.1 or several separated by commas (servers
// behind a load balancer): the requests go to them in turn.
// Reports go to the ids PC-000000 .. of CLIENTS agents in turn; polls ask for
// the manifest of profile "fleet" with If-None-Match ETAG, each naming the
// next of those ids in X-Varnel-Client as agents do. After SECONDS the
// schedule stops; answers are awaited for up to DRAIN_SECONDS more. Prints
// one JSON object per kind of request: sent, answered, answered in time (by
// one second after the schedule ended), failed (connection broken or
// refused), latency percentiles and the statuses seen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Answers up to a second after the schedule ended count as in time: the last
// requests of a run have had no longer than that.
constexpr std::int64_t kGrace = 1'000'000'000;

std::int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

enum Kind { kReport = 0, kPoll = 1 };

struct Stats {
  std::int64_t sent = 0, answered = 0, answered_in_time = 0, failed = 0;
  std::map<int, std::int64_t> statuses;
  std::vector<std::int64_t> latencies;  // nanoseconds
};

struct Connection {
  int fd = -1;
  std::size_t port = 0;  // index into the load's addresses
  bool connecting = false;
  bool busy = false;
  Kind kind = kReport;
  std::int64_t due = 0;  // scheduled send time, ns since start
  std::string out;
  std::size_t out_sent = 0;
  std::string in;
};

class Load {
 public:
  Load(const std::vector<int>& ports, std::string token, std::string etag, int clients)
      : token_(std::move(token)), etag_(std::move(etag)), clients_(clients), idle_(ports.size()) {
    for (const int port : ports) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addrs_.push_back(addr);
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  }

  void run(double report_rate, double poll_rate, double seconds, double drain) {
    const auto start = Clock::now();
    const auto run_ns = static_cast<std::int64_t>(seconds * 1e9);
    const auto end_ns = run_ns + static_cast<std::int64_t>(drain * 1e9);
    const double rates[2] = {report_rate, poll_rate};
    std::int64_t next[2] = {0, 0};
    for (;;) {
      const std::int64_t now = nanosSince(start);
      for (int k = 0; k < 2; ++k) {
        if (rates[k] <= 0) continue;
        for (;;) {
          const auto due = static_cast<std::int64_t>(static_cast<double>(next[k]) * 1e9 / rates[k]);
          if (due > now || due >= run_ns) break;
          send(static_cast<Kind>(k), due);
          ++next[k];
        }
      }
      if (now >= end_ns || (now >= run_ns && in_flight_ == 0)) break;
      epoll_event events[256];
      const int n = ::epoll_wait(epoll_, events, 256, 1);
      for (int i = 0; i < n; ++i) {
        handle(static_cast<Connection*>(events[i].data.ptr), events[i].events, start, run_ns);
      }
    }
  }

  void print() {
    static const char* kNames[2] = {"report", "poll"};
    for (int k = 0; k < 2; ++k) {
      Stats& s = stats_[k];
      std::sort(s.latencies.begin(), s.latencies.end());
      auto pct = [&](double p) {
        if (s.latencies.empty()) return 0.0;
        const auto i = static_cast<std::size_t>(p * static_cast<double>(s.latencies.size() - 1));
        return static_cast<double>(s.latencies[i]) / 1e6;
      };
      std::string statuses;
      for (const auto& [code, count] : s.statuses) {
        statuses += fmt::format("{}\"{}\":{}", statuses.empty() ? "" : ",", code, count);
      }
      fmt::print(
          "{{\"kind\":\"{}\",\"sent\":{},\"answered\":{},\"answered_in_time\":{},\"failed\":{},"
          "\"p50_ms\":{:.3f},\"p99_ms\":{:.3f},\"max_ms\":{:.3f},\"statuses\":{{{}}},"
          "\"connections\":{}}}\n",
          kNames[k], s.sent, s.answered, s.answered_in_time, s.failed, pct(0.5), pct(0.99),
          pct(1.0), statuses, opened_);
    }
  }

 private:
  std::string request(Kind kind) {
    if (kind == kPoll) {
      return fmt::format(
          "GET /api/v1/profiles/fleet/manifest HTTP/1.1\r\nHost: fleet\r\n"
          "Authorization: Bearer {}\r\nX-Varnel-Client: PC-{:06}\r\nIf-None-Match: {}\r\n\r\n",
          token_, poll_seq_++ % clients_, etag_);
    }
    const std::string id = fmt::format("PC-{:06}", report_seq_++ % clients_);
    const std::string body =
        fmt::format(R"({{"client_id":"{0}","hostname":"{0}","profile":"fleet","generation":"{1}",)"
                    R"("success":true,"message":"applied 5 policies","agent_version":"0.2.2",)"
                    R"("applied_at":"2026-12-21T10:00:00Z","operating_system":"windows"}})",
                    id, etag_.substr(1, etag_.size() - 2));
    return fmt::format(
        "POST /api/v1/client/report HTTP/1.1\r\nHost: fleet\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        token_, body.size(), body);
  }

  void send(Kind kind, std::int64_t due) {
    const std::size_t port = next_port_++ % addrs_.size();
    Connection* c = nullptr;
    if (!idle_[port].empty()) {
      c = idle_[port].back();
      idle_[port].pop_back();
    } else {
      c = open(port);
      if (c == nullptr) {
        ++stats_[kind].failed;
        return;
      }
    }
    c->busy = true;
    c->kind = kind;
    c->due = due;
    c->out = request(kind);
    c->out_sent = 0;
    c->in.clear();
    ++stats_[kind].sent;
    ++in_flight_;
    if (!c->connecting) flushOut(c);
  }

  Connection* open(std::size_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->port = port;
    sockaddr_in& addr = addrs_[port];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) {
        ::close(fd);
        return nullptr;
      }
      conn->connecting = true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = conn.get();
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    ++opened_;
    connections_.push_back(std::move(conn));
    return connections_.back().get();
  }

  void watchOutput(Connection* c, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void flushOut(Connection* c) {
    while (c->out_sent < c->out.size()) {
      const ssize_t n = ::write(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent);
      if (n < 0) {
        if (errno == EAGAIN) return watchOutput(c, true);
        return drop(c);
      }
      c->out_sent += static_cast<std::size_t>(n);
    }
    watchOutput(c, false);
  }

  void handle(Connection* c, std::uint32_t events, Clock::time_point start, std::int64_t run_ns) {
    if (c->fd < 0) return;
    if (c->connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return drop(c);
      c->connecting = false;
    }
    if (events & EPOLLOUT) flushOut(c);
    if (c->fd < 0 || !(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(c->fd, buf, sizeof buf);
      if (n > 0) {
        c->in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      return drop(c);  // closed by the server, or broken
    }
    complete(c, start, run_ns);
  }

  // Takes a complete response off the connection's input.
  void complete(Connection* c, Clock::time_point start, std::int64_t run_ns) {
    if (!c->busy) return;
    const std::size_t head_end = c->in.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    std::string head = c->in.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    if (c->in.size() < head_end + 4 + length) return;
    const int status = std::atoi(c->in.c_str() + 9);
    const std::int64_t now = nanosSince(start);
    Stats& s = stats_[c->kind];
    ++s.answered;
    if (now <= run_ns + kGrace) ++s.answered_in_time;
    ++s.statuses[status];
    s.latencies.push_back(now - c->due);
    c->in.erase(0, head_end + 4 + length);
    c->busy = false;
    --in_flight_;
    idle_[c->port].push_back(c);
  }

  void drop(Connection* c) {
    if (c->busy) {
      ++stats_[c->kind].failed;
      --in_flight_;
    }
    ::close(c->fd);
    c->fd = -1;
    c->busy = false;
    auto& idle = idle_[c->port];
    idle.erase(std::remove(idle.begin(), idle.end(), c), idle.end());
  }

  std::string token_, etag_;
  int clients_;
  std::vector<sockaddr_in> addrs_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::vector<Connection*>> idle_;  // per port
  std::size_t next_port_ = 0;
  std::int64_t in_flight_ = 0, opened_ = 0, report_seq_ = 0, poll_seq_ = 0;
  Stats stats_[2];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    fmt::print(stderr,
               "usage: fleet_load PORT[,PORT...] CLIENT_TOKEN ETAG CLIENTS REPORTS_PER_S "
               "POLLS_PER_S SECONDS DRAIN_SECONDS\n");
    return 2;
  }
  // One descriptor per connection a backlog may need.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> ports;
  for (const char* p = argv[1]; *p != '\0';) {
    char* end = nullptr;
    const long port = std::strtol(p, &end, 10);
    if (end == p || port <= 0 || port > 65535 || (*end != '\0' && *end != ',')) {
      fmt::print(stderr, "fleet_load: invalid ports {}\n", argv[1]);
      return 2;
    }
    ports.push_back(static_cast<int>(port));
    p = *end == ',' ? end + 1 : end;
  }
  Load load(ports, argv[2], argv[3], std::max(1, std::atoi(argv[4])));
  load.run(std::atof(argv[5]), std::atof(argv[6]), std::atof(argv[7]), std::atof(argv[8]));
  load.print();
  return 0;
}
