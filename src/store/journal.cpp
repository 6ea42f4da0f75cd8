#include "store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "store/file_descriptor.h"
#include "store/file_io.h"

namespace {

// The trailer: a newline, this tag, the CRC-32 of the content in eight
// lowercase hex digits, and a newline. A file cut short, or with blocks that
// never reached the disk, does not end in a matching one.
constexpr std::string_view tag = "\nticktrack journal crc32 ";
constexpr size_t trailerSize = tag.size() + 8 + 1;

// Side files larger than a data file may be are not read.
constexpr size_t maxJournalSize = (size_t{1} << 30) + trailerSize;

constexpr std::array<std::uint32_t, 256> crcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// CRC-32 as in zlib and PNG.
std::uint32_t crc32(std::string_view bytes) {
  static constexpr std::array<std::uint32_t, 256> table = crcTable();
  std::uint32_t c = 0xffffffffu;
  for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xffu] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string trailer(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::uint32_t crc = crc32(text);
  std::string out(tag);
  for (int shift = 28; shift >= 0; shift -= 4) out += hex[(crc >> shift) & 0xfu];
  out += '\n';
  return out;
}

}  // namespace

std::string journalPath(const std::string& dataFile) { return dataFile + ".journal"; }

int writeJournal(const std::string& path, std::string_view text) {
  int e = 0;
  FileDescriptor fd = openOwnFile(path, O_WRONLY | O_CREAT, &e);
  if (!fd.isOpen()) return e;
  if (ftruncate(fd.get(), 0) != 0) e = errno;
  if (e == 0) e = writeAll(fd.get(), text);
  if (e == 0) e = writeAll(fd.get(), trailer(text));
  if (e == 0 && fsync(fd.get()) != 0) e = errno;
  if (int closed = fd.close(); e == 0) e = closed;
  // A torn side file is harmless, but need not stay.
  if (e != 0) {
    unlink(path.c_str());
    return e;
  }
  return syncDirectory(parentDirectory(path));
}

Journal readJournal(const std::string& path, std::string* text) {
  int e = 0;
  FileDescriptor fd = openOwnFile(path, O_RDONLY, &e);
  text->clear();
  if (!fd.isOpen()) return Journal::none;
  if (readAll(fd.get(), maxJournalSize, text) != 0 || text->size() < trailerSize) {
    text->clear();
    return Journal::torn;
  }
  std::string_view body(text->data(), text->size() - trailerSize);
  bool complete = text->compare(body.size(), trailerSize, trailer(body)) == 0;
  text->resize(complete ? body.size() : 0);
  return complete ? Journal::complete : Journal::torn;
}

int removeJournal(const std::string& path) {
  if (unlink(path.c_str()) != 0) return errno;
  return syncDirectory(parentDirectory(path));
}
