/*
 * Walks a ZIP archive in directory order and hands the content of chosen regular files to a
 * callback. The number of entries is checked twice, first as the file's tail declares it, before
 * libzip loads the directory, then as the opened archive reports it. A bad record or path ends the
 * walk, while a failure to read one file's content goes to the sink and the walk continues.
 */
#include "internal/bundle/bundle.hpp"
#include "internal/bundle/zip_archive.hpp"

namespace varnel::bundle {
namespace {

// The content of one regular-file entry, at most max_bytes of it.
Result<std::string> readContent(ZipArchive& zip, const ZipEntry& entry, std::uint64_t max_bytes) {
  if (entry.size > max_bytes) return fail(errorf("file larger than {} bytes", max_bytes));
  auto content = zip.open(entry);
  if (!content) return fail(content.error());
  std::string out;
  out.reserve(static_cast<std::size_t>(entry.size));
  // The reader fails past the declared size, so this never holds more.
  const Status copied = copyContent(*content, max_bytes + 1, [&](std::string_view bytes) {
    out += bytes;
    return Status{};
  });
  // The limit of max_bytes + 1 leaves room for one more read after a file of exactly max_bytes;
  // that read compares the CRC-32.
  if (!copied) return fail(copied.error());
  if (auto closed = content->close(); !closed) return fail(closed.error());
  return out;
}

}  // namespace

Status ReadFiles(const std::string& path, const std::function<bool(std::string_view)>& pick,
                 std::uint64_t max_bytes, const std::function<void(ArchiveFile)>& sink) {
  if (auto st = checkDeclaredEntries(path, kMaxEntries); !st) return st;
  auto zip = ZipArchive::Open(path);
  if (!zip) return fail(zip.error());
  const std::uint64_t count = zip->entryCount();
  if (count > static_cast<std::uint64_t>(kMaxEntries)) return fail(tooManyEntries(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = zip->entry(i);
    if (!entry) return fail(entry.error());
    auto cleaned = cleanArchivePath(entry->name);
    if (!cleaned) return fail(cleaned.error());
    if (cleaned->empty() || entryKind(*entry) != EntryKind::kRegular || !pick(*cleaned)) continue;
    sink({std::move(*cleaned), readContent(*zip, *entry, max_bytes)});
  }
  return {};
}

}  // namespace varnel::bundle
