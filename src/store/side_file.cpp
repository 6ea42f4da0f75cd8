#include "store/side_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/system_calls.h"

namespace store {

namespace {

// The layout: the new content, the content before, and a trailer line
//   "\n" tag DEVICE ":" INODE " before " SIZE " check " CRC "\n"
// with SIZE the length of the content before, numbers in decimal as
// std::to_string prints them and CRC, the CRC-32 of everything before it,
// in eight lowercase hex digits. A file cut short, or with blocks that
// never reached the disk, does not end in a matching trailer.
constexpr std::string_view tag = "\nticktrack side file of ";
constexpr std::string_view beforeWord = " before ";
constexpr std::string_view checkWord = " check ";

// Larger side files are neither written nor read: both contents of any real
// save fit many times over.
constexpr size_t maxSideFileSize = (size_t{1} << 30) + 256;

constexpr std::array<std::uint32_t, 256> crcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// CRC-32 as in zlib and PNG; crc is that of the bytes before these.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) {
  static constexpr std::array<std::uint32_t, 256> table = crcTable();
  std::uint32_t c = crc ^ 0xffffffffu;
  for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xffu] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string hex8(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int shift = 28; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xfu];
  return out;
}

std::string trailer(const SideFileBinding& b, std::string_view text, std::string_view before) {
  std::string out(tag);
  out += std::to_string(b.device) + ":" + std::to_string(b.inode);
  out += std::string(beforeWord) + std::to_string(before.size()) + std::string(checkWord);
  out += hex8(crc32(out, crc32(before, crc32(text)))) + "\n";
  return out;
}

// Takes a decimal number off the front of *s, up to the byte end (taken
// too) or the end of *s; false unless one is there, in the form written
// above.
template <typename Number>
bool take(std::string_view* s, char end, Number* value) {
  std::string_view digits = s->substr(0, s->find(end));
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  s->remove_prefix(std::min(s->size(), digits.size() + 1));
  return true;
}

bool skip(std::string_view* s, std::string_view word) {
  if (s->substr(0, word.size()) != word) return false;
  s->remove_prefix(word.size());
  return true;
}

// Parses the trailer line (from its tag up to " check ") into *b and the
// length of the content before; false unless it is of the written form.
bool parseTrailer(std::string_view line, SideFileBinding* b, size_t* beforeSize) {
  unsigned long long device = 0, inode = 0;
  // The blank before "before" goes with the inode.
  if (!skip(&line, tag) || !take(&line, ':', &device) || !take(&line, ' ', &inode) ||
      !skip(&line, beforeWord.substr(1)) || !take(&line, ' ', beforeSize) || !line.empty())
    return false;
  b->device = static_cast<dev_t>(device);
  b->inode = static_cast<ino_t>(inode);
  return static_cast<unsigned long long>(b->device) == device &&
         static_cast<unsigned long long>(b->inode) == inode;
}

}  // namespace

std::string sideFilePath(const std::string& dataFile) { return dataFile + ".journal"; }

int writeSideFile(const std::string& path, const SideFileBinding& binding, std::string_view text,
                  std::string_view before, SideFilePart* failed) {
  SideFilePart unused{};
  SideFilePart& part = failed != nullptr ? *failed : unused;
  part = SideFilePart::write;
  if (text.size() + before.size() > maxSideFileSize - 256) return EFBIG;
  part = SideFilePart::open;
  int e = 0;
  FileDescriptor fd = openOwnFile(path, O_WRONLY | O_CREAT, &e);
  if (!fd.isOpen()) return e;
  if (systemCalls.ftruncate(fd.get(), 0) != 0) e = errno;
  if (e == 0) {
    part = SideFilePart::write;
    e = writeAll(fd.get(), text);
  }
  if (e == 0) e = writeAll(fd.get(), before);
  if (e == 0) e = writeAll(fd.get(), trailer(binding, text, before));
  if (e == 0) {
    part = SideFilePart::sync;
    e = errnoOf(systemCalls.fsync(fd.get()));
  }
  if (int closed = fd.close(); e == 0) e = closed;
  if (e == 0) e = syncDirectory(parentDirectory(path));
  // A torn side file is harmless, but need not stay.
  if (e != 0) (void)systemCalls.unlink(path.c_str());
  return e;
}

SideFile readSideFile(const std::string& path) {
  SideFile side;
  int e = 0;
  FileDescriptor fd = openOwnFile(path, O_RDONLY, &e, OtherNames::allowed);
  const auto unreadable = [&side](int errnum) {
    side.state = SideFile::State::unreadable;
    side.error = errnum;
    return side;
  };
  // No name there (ENOENT, ENOTDIR), or not the account's own file (EEXIST).
  if (!fd.isOpen()) return e == ENOENT || e == ENOTDIR || e == EEXIST ? side : unreadable(e);
  side.state = SideFile::State::torn;
  struct stat st{};
  if (systemCalls.fstat(fd.get(), &st) != 0) return unreadable(errno);
  side.stamp = stampOf(st);
  // The size is checked before anything is read: a large sparse file costs
  // no memory.
  if (static_cast<unsigned long long>(st.st_size) > maxSideFileSize) return side;
  std::string all;
  all.reserve(static_cast<size_t>(st.st_size));
  if (int r = readAll(fd.get(), maxSideFileSize, &all)) return r == EFBIG ? side : unreadable(r);
  if (all.size() < tag.size() + 1 || all.back() != '\n') return side;
  size_t at = all.rfind('\n', all.size() - 2);
  if (at == std::string::npos) return side;
  std::string_view line(all.data() + at, all.size() - 1 - at);
  size_t check = line.rfind(checkWord);
  if (check == std::string_view::npos) return side;
  std::string_view checked(all.data(), at + check + checkWord.size());
  size_t beforeSize = 0;
  if (!parseTrailer(line.substr(0, check), &side.binding, &beforeSize) || beforeSize > at ||
      line.substr(check + checkWord.size()) != hex8(crc32(checked)))
    return side;
  side.state = SideFile::State::complete;
  side.text.assign(all, 0, at - beforeSize);
  side.before.assign(all, at - beforeSize, beforeSize);
  return side;
}

int removeSideFile(const std::string& path) {
  if (systemCalls.unlink(path.c_str()) != 0) return errno;
  return syncDirectory(parentDirectory(path));
}

}  // namespace store
