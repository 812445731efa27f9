// InspectZip runs on the server only; the Windows build of the agent leaves
// this unit out.
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/bundle/bundle.hpp"
#include "internal/bundle/paths.hpp"
#include "internal/bundle/zip_archive.hpp"

namespace varnel::bundle {
namespace {

// The case mapping comes from the C library's Unicode tables, reached through
// the C.UTF-8 locale without touching the process's global locale.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

Result<std::string> lowerCase(std::string_view text) {
  const locale_t locale = unicodeLocale();
  if (locale == locale_t{}) return fail(Error("lower-case mapping needs the C.UTF-8 locale"));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune rune = decodeRune(text, pos);
    if (rune.valid) {
      appendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune.code), locale)));
    } else {
      out += text[pos];
    }
    pos += rune.size;
  }
  return out;
}

// The content hashed per payload entry; past the declared size the reader
// fails first, so this only bounds the work should that ever change.
constexpr std::uint64_t kHashReadLimit = kMaxEntryBytes + 1;

std::string bigEndian64(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
  return out;
}

struct FileFacts {
  std::string sha256;
  std::int64_t size;
};

// The size from the file system and the SHA-256 of every byte of the file.
Result<FileFacts> hashFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path, errno));
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  return FileFacts{hash.finishHex(), static_cast<std::int64_t>(st.st_size)};
}

// SHA-256 (32 raw bytes) of an entry's content: the read error wins over the
// close error.
Result<std::string> hashContent(ZipArchive& zip, const ZipEntry& entry) {
  auto content = zip.open(entry);
  if (!content) return fail(content.error());
  Sha256 hash;
  const Status copied = copyContent(*content, kHashReadLimit, [&](std::string_view bytes) {
    hash.update(bytes);
    return Status{};
  });
  const Status closed = content->close();
  if (!copied) return fail(copied.error());
  if (!closed) return fail(closed.error());
  return hash.finish();
}

bool isBackupDescription(std::string_view lower_path) {
  const std::size_t slash = lower_path.rfind('/');
  return lower_path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "backup.xml";
}

// Below a folder "gpo" whose parent is "domainsysvol", at any depth: "/" and
// the path contain "/domainsysvol/gpo/".
bool isPayload(std::string_view lower_path) {
  constexpr std::string_view kPayloadFolder = "/domainsysvol/gpo/";
  return lower_path.starts_with(kPayloadFolder.substr(1)) ||
         lower_path.find(kPayloadFolder) != std::string_view::npos;
}

}  // namespace

void writeField(Sha256& hash, std::string_view bytes) {
  hash.update(bigEndian64(bytes.size()));
  hash.update(bytes);
}

std::string semanticHash(std::vector<fileDigest> files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const fileDigest& a, const fileDigest& b) { return a.name < b.name; });
  Sha256 hash;
  for (const fileDigest& file : files) {
    writeField(hash, file.name);
    writeField(hash, bigEndian64(file.size));
    writeField(hash, file.hash);
  }
  return hash.finishHex();
}

Result<Inspection> InspectZip(const std::string& path) {
  auto file = hashFile(path);
  if (!file) return fail(file.error());
  constexpr auto kMax = static_cast<std::uint64_t>(kMaxEntries);
  if (auto st = checkDeclaredEntries(path, kMax); !st) return fail(st.error());
  auto zip = ZipArchive::Open(path);
  if (!zip) return fail(wrap(zip.error(), "invalid ZIP"));
  const std::uint64_t count = zip->entryCount();
  if (count == 0) return fail(Error("ZIP is empty"));
  if (count > kMax) return fail(tooManyEntries(count));

  std::vector<fileDigest> payload;
  std::uint64_t total = 0;
  int regular_files = 0;
  bool has_backup = false;
  // The agent refuses what Windows would alias, so such a backup never
  // becomes a version.
  WindowsNames names;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = zip->entry(i);
    if (!entry) return fail(wrap(entry.error(), "invalid ZIP"));
    auto cleaned = cleanArchivePath(entry->name);
    if (!cleaned) return fail(cleaned.error());
    if (cleaned->empty()) continue;
    if (auto st = names.add(*cleaned, entry->name); !st) return fail(st.error());
    const EntryKind kind = entryKind(*entry);
    if (kind == EntryKind::kDirectory) continue;
    if (kind == EntryKind::kSpecial) {
      return fail(errorf("unsupported ZIP entry type: {}", quote(entry->name)));
    }
    if (entry->size > static_cast<std::uint64_t>(kMaxEntryBytes)) {
      return fail(errorf("ZIP entry too large: {}", quote(entry->name)));
    }
    total += entry->size;
    if (total > static_cast<std::uint64_t>(kMaxTotalBytes)) {
      return fail(Error("expanded ZIP exceeds safety limit"));
    }
    auto lower = lowerCase(*cleaned);
    if (!lower) return fail(lower.error());
    has_backup = has_backup || isBackupDescription(*lower);
    ++regular_files;
    if (!isPayload(*lower)) continue;
    auto hash = hashContent(*zip, *entry);
    if (!hash) return fail(hash.error());
    payload.push_back({std::move(*lower), entry->size, std::move(*hash)});
  }

  if (!has_backup) return fail(Error("no backup.xml found; expected a Microsoft GPO backup"));
  if (payload.empty()) return fail(Error("no policy payload under DomainSysvol/GPO found"));
  const int policy_files = static_cast<int>(payload.size());
  return Inspection{.sha256 = std::move(file->sha256),
                    .semantic_hash = semanticHash(std::move(payload)),
                    .size = file->size,
                    .file_count = regular_files,
                    .policy_files = policy_files};
}

}  // namespace varnel::bundle
