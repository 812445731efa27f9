/*
 * Writes ZIP archives byte by byte, so that tests can give headers that contradict the content,
 * which an ordinary ZIP library would not produce. zipBytes puts a local header, name and data for
 * each entry into the output and collects the central records in a second string, which it appends
 * before the end records. An Entry can override CRC and declared size, a Trailer the entry count.
 * TempDir puts the bytes on disk, and writeZipWithLibzip builds comparison archives with libzip.
 */
#include "tests/bundle/zip_fixture.hpp"

#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/base/base.hpp"

namespace varnel::bundle::testing {
namespace {

// Low byte first, as ZIP requires: 0x04034b50 comes out as 50 4b 03 04. Higher bits are dropped
// without notice.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string rawDeflate(const std::string& data, int level) {
  z_stream z{};
  // The negative window size gives a bare deflate stream; ZIP entries have no zlib header or
  // checksum around them.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound needs the initialised stream. With room for the worst case, a single call with
  // Z_FINISH completes the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The fields that the local header and the central record share.
void putCommon(std::string& out, const Entry& e, std::uint32_t crc, std::size_t packed) {
  put16(out, 20);  // version needed
  put16(out, 0);   // flags
  put16(out, e.method);
  put16(out, e.dos_time);
  put16(out, e.dos_date);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(packed));
  // Only the uncompressed size can be overridden. The packed size stays true, so a reader still
  // finds where the data ends.
  put32(out, e.declared_size.value_or(static_cast<std::uint32_t>(e.content.size())));
  put16(out, static_cast<std::uint32_t>(e.name.size()));
  put16(out, 0);  // extra field length
}

}  // namespace

Entry file(std::string name, std::string content) {
  return Entry{.name = std::move(name), .content = std::move(content)};
}

Entry folder(std::string name) {
  return Entry{.name = std::move(name), .method = 0, .external_attributes = 0040755u << 16};
}

Entry unixEntry(std::string name, std::uint32_t file_type, std::string content) {
  return Entry{.name = std::move(name),
               .content = std::move(content),
               .method = 0,
               .external_attributes = (file_type | 0777u) << 16};
}

std::string zipBytes(const std::vector<Entry>& entries, const Trailer& trailer) {
  std::string out, directory;
  for (const Entry& e : entries) {
    // Any method other than 8 leaves the content as it is, so method 12 merely claims a
    // compression that was not applied.
    const std::string packed = e.method == 8 ? rawDeflate(e.content, e.level) : e.content;
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
    // Taken before the local header is added, because the central record must point to its first
    // byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    putCommon(out, e, crc, packed.size());
    out += e.name;
    out += packed;

    put32(directory, 0x02014b50);
    put16(directory, static_cast<std::uint32_t>(e.made_by) << 8 | 20);
    putCommon(directory, e, crc, packed.size());
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, e.external_attributes);
    put32(directory, offset);
    directory += e.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  const std::uint64_t count = trailer.declared_count.value_or(entries.size());
  out += directory;
  if (trailer.zip64) {
    const auto end64_offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x06064b50);
    // Leaves out the signature and this field itself: 56 - 12 = 44.
    put64(out, 44);  // size of the rest of the record
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory.size());
    put64(out, directory_offset);
    put32(out, 0x07064b50);  // locator
    put32(out, 0);
    put64(out, end64_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Filled fields tell the reader to take the values from the ZIP64 record. Without it, a count
  // above 65535 would be cut to 16 bits.
  put16(out, trailer.zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put16(out, trailer.zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put32(out, trailer.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(out, trailer.zip64 ? 0xFFFFFFFF : directory_offset);
  put16(out, static_cast<std::uint32_t>(trailer.comment.size()));
  out += trailer.comment;
  return out;
}

std::vector<Entry> files(const std::vector<std::pair<std::string, std::string>>& named) {
  std::vector<Entry> entries;
  for (const auto& [name, content] : named) entries.push_back(file(name, content));
  return entries;
}

std::vector<Entry> backupWith(std::vector<Entry> extra) {
  // The smallest set that InspectZip accepts. The limit tests rely on these contents being 26 and
  // 3 bytes long.
  std::vector<Entry> entries = {file("X/Backup.xml", "<GroupPolicyBackupScheme/>"),
                                file("X/DomainSysvol/GPO/a.txt", "abc")};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

std::string TempDir::write(const std::string& name, const std::string& data) const {
  const std::string path = file(name);
  std::filesystem::create_directories(dirName(path));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Also catches a failed open, since the stream then stays in its error state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempDir::writeZip(const std::string& name, const std::vector<Entry>& entries) const {
  return write(name, zipBytes(entries));
}

std::string TempDir::writeZipWithLibzip(const std::string& name, const std::vector<Entry>& entries,
                                        int level, std::time_t mtime) const {
  const std::string path = file(name);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("zip_open");
  for (const Entry& e : entries) {
    // libzip does not copy this buffer and reads it in zip_close, so the entries must live until
    // then. Only name and content are used; other Entry fields have no effect here.
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0 || zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, level) != 0 ||
        zip_file_set_mtime(archive, index, mtime, 0) != 0) {
      throw std::runtime_error(zip_strerror(archive));
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error(zip_strerror(archive));
  return path;
}

}  // namespace varnel::bundle::testing
