/*
 * Opens ZIP files through libzip, pairs each entry's attributes with its raw name, and streams
 * decompressed content while checking it against the declared size and CRC-32. ZipArchive::Open
 * comes first, entry() then describes one entry, and open() turns that description into a
 * ZipContent to be read and closed. Short content and a wrong CRC-32 show only at the read that
 * meets the end, so a caller that stops sooner holds unverified bytes.
 */
#include "internal/bundle/zip_archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace varnel::bundle {
namespace {

// libzip's text for an error, starting in lower case like the system's own
// messages ("Not a zip archive" -> "not a zip archive", "CRC error" stays).
std::string libzipText(zip_error_t* error) { return libraryMessage(zip_error_strerror(error)); }

std::string libzipText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied out before zip_error_fini, which frees the string that libzip built for
  // this error.
  std::string text = libzipText(&error);
  zip_error_fini(&error);
  return text;
}

Error archiveError(zip_error_t* error) { return Error("zip: " + libzipText(error)); }
Error archiveError(int code) { return Error("zip: " + libzipText(code)); }

Error entryError(std::string_view name, std::string_view what) {
  return errorf("zip: entry {}: {}", quote(name), what);
}

// Unix file types in the upper half of the external attributes.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDirectory = 0040000;
// In order: symbolic link, block device, character device, named pipe, socket.
constexpr std::uint32_t kSpecialTypes[] = {0120000, 0060000, 0020000, 0010000, 0140000};
constexpr std::uint32_t kDosDirectory = 0x10;

}  // namespace

EntryKind entryKind(const ZipEntry& entry) {
  // The trailing slash decides before the attributes are looked at, whatever system made the
  // entry.
  if (entry.name.ends_with('/')) return EntryKind::kDirectory;
  switch (entry.made_by) {
    case kMadeOnUnix:
    case kMadeOnMacOS: {
      // Attributes 0x81A40000 give the mode 0100644 and the type 0100000, a regular file;
      // 0xA1FF0000 gives 0120777 and the type 0120000, a symbolic link. A mode without type bits
      // also ends up regular.
      const std::uint32_t type = (entry.external_attributes >> 16) & kTypeMask;
      if (type == kTypeDirectory) return EntryKind::kDirectory;
      if (std::ranges::find(kSpecialTypes, type) != std::end(kSpecialTypes)) {
        return EntryKind::kSpecial;
      }
      return EntryKind::kRegular;
    }
    case kMadeOnFAT:
    case kMadeOnNTFS:
    case kMadeOnNTFSAlias:
    case kMadeOnVFAT:
      return entry.external_attributes & kDosDirectory ? EntryKind::kDirectory
                                                       : EntryKind::kRegular;
    // The attributes of other creating systems are not interpreted, so only a trailing slash can
    // make such an entry a directory.
    default:
      return EntryKind::kRegular;
  }
}

// ---------------------------------------------------------------------------

void ZipContent::Closer::operator()(zip_file* file) const { zip_fclose(file); }

ZipContent::ZipContent(zip_file* file, const ZipEntry& entry)
    : file_(file),
      name_(entry.name),
      declared_size_(entry.size),
      declared_crc_(entry.crc),
      crc_(crc32(0, nullptr, 0)) {}

Error ZipContent::contentError(std::string_view what) const { return entryError(name_, what); }

// buf must not be empty: a request for zero bytes brings back zero, which is taken for the end of
// the content.
Result<std::size_t> ZipContent::read(std::span<char> buf) {
  const zip_int64_t n = zip_fread(file_.get(), buf.data(), buf.size());
  if (n < 0) return fail(contentError(libzipText(zip_file_get_error(file_.get()))));
  if (n == 0) {
    // With 10 bytes declared and 7 counted, the end comes too early and the read fails here. Past
    // this line the count equals the declared size, because the check below has refused any
    // excess.
    if (count_ < declared_size_) return fail(contentError("content shorter than declared size"));
    if (crc_ != declared_crc_) return fail(contentError(libzipText(ZIP_ER_CRC)));
    return 0;
  }
  count_ += static_cast<std::uint64_t>(n);
  // Checked on every piece, so overlong content stops at the first read that crosses the declared
  // size instead of being decompressed to its end.
  if (count_ > declared_size_) return fail(contentError("content longer than declared size"));
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

Status ZipContent::close() {
  // release() gives up the handle first, since zip_fclose frees it even when it reports an error
  // and Closer would otherwise close it again. No read may follow.
  const int code = zip_fclose(file_.release());
  if (code != 0) return fail(contentError(libzipText(code)));
  return {};
}

Status copyContent(ZipContent& content, std::uint64_t max_bytes,
                   const std::function<Status(std::string_view)>& sink) {
  std::vector<char> buf(256 * 1024);
  // Reaching max_bytes ends the copy with success and without the read that verifies the content.
  // For a 5-byte entry, a limit of 5 stops before that read and a limit of 6 reaches it. The loop
  // condition also keeps want above zero.
  for (std::uint64_t copied = 0; copied < max_bytes;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), max_bytes - copied));
    auto n = content.read(std::span(buf.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = sink(std::string_view(buf.data(), *n)); !st) return st;
    copied += *n;
  }
  return {};
}

// ---------------------------------------------------------------------------

void ZipArchive::Discarder::operator()(zip* archive) const { zip_discard(archive); }

ZipArchive::ZipArchive(zip* archive, RawNames names) : zip_(archive), names_(std::move(names)) {}

Result<ZipArchive> ZipArchive::Open(const std::string& path) {
  zip_error_t error;
  zip_error_init(&error);
  // The file is opened by base, so that the platform's path rules apply (UTF-8
  // names and long paths on Windows); libzip reads it through a stream.
  auto fd = openFile(path);
  if (!fd) return fail(fd.error());
  FILE* stream = ::fdopen(fd->get(), "rb");
  if (stream == nullptr) return fail(sysError("open", path, errno));
  // fdopen takes over the descriptor only when it succeeds, so fd keeps it until here; from now on
  // closing the stream closes it too.
  fd->release();
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  // Without a source nobody else owns the stream. Once created, the source closes it when freed.
  if (source == nullptr) std::fclose(stream);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    // A failed zip_open_from_source leaves the source with the caller; a successful one passes it
    // to the archive.
    if (source) zip_source_free(source);
    Error err = archiveError(&error);
    zip_error_fini(&error);
    return fail(err);
  }
  zip_error_fini(&error);
  // Owned before RawNames::Open runs, so that a failure there discards the archive.
  std::unique_ptr<zip, Discarder> owned(archive);
  auto names = RawNames::Open(path, static_cast<std::uint64_t>(zip_get_num_entries(archive, 0)));
  if (!names) return fail(names.error());
  return ZipArchive(owned.release(), std::move(*names));
}

Result<ZipEntry> ZipArchive::entry(std::uint64_t index) {
  zip_stat_t st;
  zip_uint8_t made_by = 0;
  zip_uint32_t attributes = 0;
  // The raw flag asks for the stored bytes without conversion to UTF-8, which the comparison with
  // RawNames below needs.
  const char* libzip_name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
  if (libzip_name == nullptr || zip_stat_index(zip_.get(), index, 0, &st) != 0 ||
      zip_file_get_external_attributes(zip_.get(), index, 0, &made_by, &attributes) != 0) {
    return fail(archiveError(zip_get_error(zip_.get())));
  }
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  // libzip marks in valid which fields it filled in; size, CRC-32 and method are used only when
  // all three are marked.
  if ((st.valid & kNeeded) != kNeeded) return fail(archiveError(ZIP_ER_INCONS));
  auto name = names_.name(index);
  if (!name) return fail(name.error());
  // libzip shows a NUL in a name as a space; anything else means the two
  // readings of the central directory disagree.
  std::string shown = *name;
  std::replace(shown.begin(), shown.end(), '\0', ' ');
  if (shown != libzip_name) return fail(archiveError(ZIP_ER_INCONS));
  return ZipEntry{.index = index,
                  .name = std::move(*name),
                  .made_by = made_by,
                  .external_attributes = attributes,
                  .size = st.size,
                  .crc = st.crc,
                  .method = st.comp_method};
}

Result<ZipContent> ZipArchive::open(const ZipEntry& entry) {
  // Refused here even when the libzip in use was built with support for further methods.
  if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE) {
    return fail(entryError(entry.name, libzipText(ZIP_ER_COMPNOTSUPP)));
  }
  zip_file_t* file = zip_fopen_index(zip_.get(), entry.index, 0);
  if (file == nullptr) return fail(entryError(entry.name, libzipText(zip_get_error(zip_.get()))));
  return ZipContent(file, entry);
}

}  // namespace varnel::bundle
