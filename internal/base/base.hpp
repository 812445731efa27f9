// Package base: the small facilities every other package builds on.
//
// - Error: a cheap value type holding a message and, optionally, the identity of
//   the sentinel it wraps. wrap() prefixes context and keeps the identity, so
//   is(err, ErrNotFound) recognises a sentinel through any depth of wrapping.
// - quote(): Go's %q form of a string.
// - Time: an instant with nanosecond resolution and a year range that includes
//   the zero time 0001-01-01T00:00:00Z; RFC 3339 text in both directions.
// - Duration texts in the Go form ("12ms", "1.5s", "2m3.004s").
// - Crypto (OpenSSL here, BCrypt on Windows): SHA-256 (streaming), HMAC-SHA256,
//   hex, unpadded base64url, padded base64, secure random bytes, ECDSA P-256
//   verification.
// - File helpers: folder trees with a mode, flushed writes, atomic replacement,
//   directory flushes, whole-file reads.
// - Logger: one whole line per write, flushed at once, safe from any thread.
//
// Everything here is thread-safe unless a type says otherwise: the functions
// are pure or act on the arguments only; Logger serialises its writes.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// ---------------------------------------------------------------------------
// Errors

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new sentinel: a distinct identity that is() recognises.
  static Error Sentinel(std::string message);

  const std::string& message() const { return message_; }

  // The identity of the wrapped sentinel, 0 for a plain error.
  std::uint64_t kind() const { return kind_; }

 private:
  Error(std::string message, std::uint64_t kind) : message_(std::move(message)), kind_(kind) {}
  friend Error wrap(const Error& err, std::string_view context);
  friend Error withIdentity(std::string message, const Error& sentinel);

  std::string message_;
  std::uint64_t kind_ = 0;
};

// "context: <err's message>", keeping err's sentinel identity.
Error wrap(const Error& err, std::string_view context);

// An error with its own message that still counts as sentinel for is().
Error withIdentity(std::string message, const Error& sentinel);

// True when err is the sentinel target or wraps it at any depth.
inline bool is(const Error& err, const Error& target) {
  return target.kind() != 0 && err.kind() == target.kind();
}

template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// wrapf(err, "policy {}", quote(name)) == wrap(err, fmt::format(...)).
template <class... Args>
Error wrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  return wrap(err, fmt::format(format, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Error kinds: every sentinel of the code base, what it means, and the HTTP
// status the server's API answers when a handler meets it (httpapi.hpp has
// the helpers that pick the statuses, one per family of handlers). Return a
// sentinel, wrapped with context, when a caller may act on the kind; a plain
// Error when only the text matters.
//
//   sentinel (package)       text                            status  meaning
//   ErrNotFound (store)      "not found"                     404     no such policy, version,
//                                                                    profile or client report
//   ErrConflict (store)      "conflict"                      409     the change contradicts the
//                                                                    catalog (in use, last version)
//   ErrNotExist (base)       "file does not exist"           500     a file or folder is missing
//   ErrEOF (base)            "EOF"                           -       a stream ended where it may
//   ErrUnexpectedEOF (base)  "unexpected EOF"                400     a stream ended inside a value
//   ErrCanceled (base)       "context canceled"              -       a stop request ended the work
//   ErrBodyTooLarge (http)   "http: request body too large"  400     a body passed its limit
//   ErrHelp (base options)   "flag: help requested"          -       -h or -help on a command line
//   ErrExist (base)          "file already exists"           -       an exclusive creation found
//                                                                    the name taken
//   ErrTimeout (httpclient)  "timeout exceeded"              -       an exchange passed its limit
//   ErrUnavailable (pg)      "database unavailable"          503     the store's database cannot
//                                                                    be reached (any family, with
//                                                                    Retry-After: 5)
//   ErrUnavailable (pg)      "database unavailable"          503     PostgreSQL cannot be reached
//                                                                    or the connection broke
//   ErrUniqueViolation (pg)  "unique violation"              -       SQLSTATE 23505, 23503 and
//   ErrForeignKeyViolation   "foreign key violation"                 40001/40P01: the store maps
//   ErrSerialization (pg)    "serialization failure"                 them to its own kinds
//
// "-": not met by the server's handlers. The statuses are those of the store
// handlers (reads, deletions, manifest, artifact) and of body decoding; other
// families answer by their own rule whatever the kind: setProfile 404 for
// ErrNotFound and 400 otherwise, client reports 400, imports 500, the name
// rule 400. Errors without a sentinel take their family's fallback: 500 for
// the store handlers (deleteClient's "invalid client id" among them).

// Raised by file operations when the path does not exist ("file does not exist").
extern const Error ErrNotExist;
// Raised by an exclusive creation that found the name taken ("file already
// exists").
extern const Error ErrExist;
// A stream ended where it may end ("EOF"), or before what it carries was
// complete ("unexpected EOF").
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;
// Work stopped because its stop request arrived ("context canceled"); the
// HTTP client and child processes wrap it, a run loop returns it as is.
extern const Error ErrCanceled;

// The system's text for errnum, starting in lower case.
std::string errnoText(int errnum);

// An error from errno in the form "<op> <path>: <reason>", wrapping ErrNotExist
// for ENOENT and ErrExist for EEXIST.
Error sysError(std::string_view op, std::string_view path, int errnum);

// ---------------------------------------------------------------------------
// Text

// Go's %q: double quotes, backslash escapes, non-printable runes and invalid
// UTF-8 bytes escaped.
std::string quote(std::string_view text);

// text with each control character (U+0000 to U+001F and U+007F) written as
// \xNN (two lower-case hex digits) and everything else as it is: for text
// from a peer that goes into a log line, a report or a terminal, where a line
// break would forge a line and an escape sequence would steer the terminal.
std::string escapeControls(std::string_view text);

// Removes leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view trimSpace(std::string_view text);

// ASCII letters in lower case; every other byte as it is.
char lowerAscii(char c);
std::string lowerAscii(std::string_view text);
// Equality with ASCII letters compared without regard to case.
bool asciiEqualFold(std::string_view a, std::string_view b);

// A library's message (strerror, libzip, libcurl, Windows) in the form of the
// system's own: a leading capital goes unless its word is a name (another
// capital follows in the word: "CRC error", "OpenSSL ..." stay).
std::string libraryMessage(std::string text);

// Reads one UTF-8 rune at text[pos]; returns the code point and its length, or
// {0xFFFD, 1} for an invalid sequence.
struct Rune {
  char32_t code;
  std::size_t size;
  bool valid;
};
Rune decodeRune(std::string_view text, std::size_t pos);
void appendRune(std::string& out, char32_t code);

// ---------------------------------------------------------------------------
// Time

// An instant: whole seconds since 1970-01-01T00:00:00Z plus nanoseconds in
// [0, 1e9). The default value is the zero time 0001-01-01T00:00:00Z.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;

  std::int64_t unix_seconds = kZeroUnix;
  std::int32_t nanos = 0;

  static Time Now();
  static Time FromUnixNano(std::int64_t ns);
  bool isZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  // Nanoseconds since the epoch; only meaningful between the years 1678 and 2262.
  std::int64_t unixNano() const { return unix_seconds * 1000000000 + nanos; }

  friend auto operator<=>(const Time&, const Time&) = default;
};

// 2024-05-01T10:00:00.5Z: fraction trimmed of trailing zeros, no fraction for
// whole seconds, always UTC.
std::string formatRFC3339(const Time& t);
// RFC 3339 with an optional 1..9-digit fraction and Z or a numeric offset; the
// instant is kept, the result is UTC.
Result<Time> parseRFC3339(std::string_view text);
// "2006/01/02 15:04:05" in UTC, the log-line form.
std::string formatLogTime(const Time& t);
// "Mon, 02 Jan 2006 15:04:05 GMT" (RFC 9110 IMF-fixdate).
std::string formatHTTPDate(const Time& t);
// Accepts IMF-fixdate, RFC 850 and asctime forms.
std::optional<Time> parseHTTPDate(std::string_view text);
// UTC calendar fields of t.
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
CivilTime civil(const Time& t);

// Go's Duration.String of a nanosecond count: "0s", "1.5µs", "12ms", "2m3.004s".
std::string formatDuration(std::int64_t nanoseconds);
// Go's time.ParseDuration ("1h30m", "250ms", "-1.5s").
Result<std::int64_t> parseDuration(std::string_view text);

// ---------------------------------------------------------------------------
// Crypto

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 32 raw bytes; the object may not be updated afterwards.
  std::string finish();
  // 64 lower-case hexadecimal digits.
  std::string finishHex();

 private:
  void* ctx_;
};

std::string sha256Hex(std::string_view data);
// 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
std::string hexEncode(std::string_view bytes);
// Digits of either case; nullopt on odd length or another character.
std::optional<std::string> hexDecode(std::string_view text);
std::string base64urlEncode(std::string_view bytes);                // unpadded
std::optional<std::string> base64urlDecode(std::string_view text);  // unpadded only
std::string base64Encode(std::string_view bytes);                   // standard, padded
// Standard alphabet, padded to whole groups, canonical only.
std::optional<std::string> base64Decode(std::string_view text);
// n bytes from the system's secure random source.
Result<std::string> randomBytes(std::size_t n);
// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// ECDSA on P-256 with SHA-256. Keys are DER SubjectPublicKeyInfo with an
// uncompressed point (what `openssl pkey -pubout -outform DER` writes),
// signatures DER ECDSA-Sig-Value; both backends accept exactly these forms.
// The 65-byte point (04 || x || y) of such a key, nullopt for any other.
std::optional<std::string> p256PublicPoint(std::string_view spki_der);
// r || s, 32 bytes each, of a strict DER signature; nullopt for any other.
std::optional<std::string> ecdsaSignatureRaw(std::string_view der);
// Whether the backend takes spki_der as a P-256 public key (the form above,
// a point on the curve).
bool p256PublicKeyValid(std::string_view spki_der);
// Whether der_signature signs message under the key.
bool verifyP256(std::string_view spki_der, std::string_view message,
                std::string_view der_signature);

// ---------------------------------------------------------------------------
// Files

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the close error.
  Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// Creates path and all missing parents with mode (reduced by the umask);
// existing folders keep their modes.
Status makeDirs(const std::string& path, unsigned mode);
// Creates path, which lies below the existing folder root, and its missing
// parents below root, with mode. An element below root that is a symbolic
// link, a junction or another reparse point is refused ("mkdir <path>: is a
// symbolic link"), also when it appears while the call runs, so nothing made
// or reached here lies behind one.
Status makeDirsBelow(const std::string& root, const std::string& path, unsigned mode);
Result<std::string> readFile(const std::string& path);
// Opens path for reading.
Result<UniqueFd> openFile(const std::string& path);
// Creates or truncates path with mode for writing.
Result<UniqueFd> createFile(const std::string& path, unsigned mode);
Result<std::int64_t> fileSize(int fd, std::string_view path);
// Up to buf.size() bytes from the file position; 0 at the end of the file.
Result<std::size_t> readSome(int fd, std::span<char> buf, std::string_view path);
// Up to buf.size() bytes from offset; 0 at the end of the file.
Result<std::size_t> readAt(int fd, std::uint64_t offset, std::span<char> buf,
                           std::string_view path);
// Creates or truncates path with mode, writes data, flushes it to stable
// storage and closes it.
Status writeFileSynced(const std::string& path, std::string_view data, unsigned mode);
// Flushes a folder's entries (after a rename or creation inside it).
Status syncDir(const std::string& path);
Status renameFile(const std::string& from, const std::string& to);
// Removes one file ("remove <path>: ...", ErrNotExist when it is missing).
Status removeFile(const std::string& path);
// Removes a file or a whole tree; a missing path is not an error. Links and
// junctions are removed themselves, never followed: each item is opened
// without following it, checked through that handle and removed relative to
// its opened folder, so swapping an item for a link while the removal runs
// cannot turn it elsewhere.
Status removeAll(const std::string& path);
// Whether path is a folder itself, not a link to one ("lstat <path>: ..."
// when it cannot be queried).
Result<bool> isFolder(const std::string& path);
// What a folder entry is; a symbolic link (or reparse point) is kOther, not
// what it points to.
enum class FileKind { kFile, kFolder, kOther };
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;
};
// A folder's entries without "." and "..", in ascending byte order of names.
Result<std::vector<DirEntry>> listDir(const std::string& path);
// The platform's path separator: '/' here, '\' on Windows.
extern const char kPathSeparator;
// path made absolute against the working folder and cleaned, in the
// platform's form.
Result<std::string> absolutePath(const std::string& path);
// Cleans slash-separated path text lexically: runs of "/" collapse, "."
// elements go, ".." removes the element before it (and is dropped directly
// after a leading "/"), a trailing "/" goes; an empty result becomes ".".
std::string cleanSlashPath(std::string_view path);
// The folder part of a path ("." when there is none).
std::string dirName(const std::string& path);
// Joins two path elements with the platform's separator: "/" here; on Windows
// "\", with the result cleaned as Windows paths are (either separator counts,
// repeated separators collapse, "." and ".." are resolved).
std::string joinPath(std::string_view a, std::string_view b);

// Writes all of data to fd, retrying short writes. (On Windows the bytes go
// to the file unchanged, and a console shows them as UTF-8.)
Status writeAll(int fd, std::string_view data, std::string_view path);
// One write of at most this many bytes to a pipe is never interleaved with
// another writer's: PIPE_BUF here, 0 on Windows, which makes no such promise.
extern const std::size_t kAtomicWriteBytes;

// ---------------------------------------------------------------------------
// Process environment (UTF-8 on every platform)

// The value of an environment variable; "" when it is unset.
std::string environmentValue(const char* name);
// The program's arguments after its name (on Windows from the wide command
// line, so that every argument arrives whole in UTF-8).
std::vector<std::string> programArguments(int argc, char** argv);

// ---------------------------------------------------------------------------
// Logger

class Logger {
 public:
  // Lines go to fd: prefix, "2006/01/02 15:04:05 " in UTC, message, newline.
  Logger(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {}

  // The process's default logger: no prefix, standard error.
  static Logger& Default();

  void log(std::string_view message);
  // Formats the message straight into the line.
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    vlogf(format, fmt::make_format_args(args...));
  }
  // Logs the message that build appends to the string it is given (for a
  // line written often, without a format to interpret).
  template <class Build>
  void logBuilt(Build&& build) {
    std::string& line = begin();
    build(line);
    emit(line);
  }
  // Logs the message and ends the process with status 1.
  [[noreturn]] void fatal(std::string_view message);

 private:
  void vlogf(fmt::string_view format, fmt::format_args args);
  // The calling thread's line buffer holding prefix and time stamp.
  std::string& begin();
  // Ends the line with a newline and writes it.
  void emit(std::string& line);

  std::string prefix_;
  int fd_;
  std::mutex mu_;
};

}  // namespace varnel

template <>
struct fmt::formatter<varnel::Error> : fmt::formatter<std::string_view> {
  auto format(const varnel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
