// In-memory stand-ins for a connection: a response writer that records what a
// handler sends and a body reader that hands out its bytes in fixed slices.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "internal/http/http.hpp"

namespace varnel::http::testing {

// Runs a task to its end on a private io_context.
template <class T>
T run(Task<T> task) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return done.get();
}

class FakeWriter : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }

  Task<Status> writeHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = headers_;
    }
    co_return Status{};
  }

  Task<Status> write(std::string_view data) override {
    if (status_ == 0) co_await writeHeader(200);
    body += data;
    co_return Status{};
  }

  Task<Status> writeFile(int fd, std::int64_t offset, std::int64_t len) override {
    if (status_ == 0) co_await writeHeader(200);
    std::string chunk(static_cast<std::size_t>(len), '\0');
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n != len) co_return fail(Error("short read in fake writer"));
    body += chunk;
    ++file_writes;
    co_return Status{};
  }

  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  std::int64_t bodyBytes() const override { return static_cast<std::int64_t>(body.size()); }
  void closeAfterResponse() override { close_after = true; }

  // The headers as they were when the status was sent.
  const Headers& sent() const { return sent_; }

  std::string body;
  int file_writes = 0;
  bool close_after = false;

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 0;
};

// Delivers data in slices of at most `slice` bytes, then optionally fails.
class FakeBody : public BodyReader {
 public:
  FakeBody(std::string data, std::size_t slice, std::optional<Error> failure = std::nullopt)
      : data_(std::move(data)), slice_(slice), failure_(std::move(failure)) {}

  Task<Result<std::size_t>> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), slice_, data_.size() - pos_});
    if (n == 0 && failure_) co_return fail(*failure_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // How many bytes the reader has taken so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t slice_;
  std::optional<Error> failure_;
  std::size_t pos_ = 0;
};

}  // namespace varnel::http::testing
