#include "store/conflict_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "instant.h"
#include "store/file_descriptor.h"
#include "store/file_io.h"
#include "store/json.h"
#include "store/link_target.h"
#include "store/save_steps.h"
#include "store/system_calls.h"

namespace store {

namespace {

// Takes n characters of which each passes is off the front of *s; false
// where they are not there.
template <typename Pass>
bool takeRun(std::string_view* s, size_t n, Pass passes) {
  if (s->size() < n || !std::all_of(s->begin(), s->begin() + static_cast<std::ptrdiff_t>(n),
                                    [&](char c) { return passes(static_cast<unsigned char>(c)); }))
    return false;
  s->remove_prefix(n);
  return true;
}

bool takeWord(std::string_view* s, std::string_view word) {
  if (s->substr(0, word.size()) != word) return false;
  s->remove_prefix(word.size());
  return true;
}

bool isDigit(unsigned char c) { return std::isdigit(c) != 0; }
bool isIdCharacter(unsigned char c) { return std::isupper(c) != 0 || std::isdigit(c) != 0; }

// What lies between the data file's name and its extension: Syncthing's
// ".sync-conflict-YYYYMMDD-HHMMSS-XXXXXXX", or Unison's " (conflict_on_"
// up to the next ")".
bool isConflictMark(std::string_view mark) {
  if (takeWord(&mark, ".sync-conflict-"))
    return takeRun(&mark, 8, isDigit) && takeWord(&mark, "-") && takeRun(&mark, 6, isDigit) &&
           takeWord(&mark, "-") && takeRun(&mark, 7, isIdCharacter) && mark.empty();
  if (!takeWord(&mark, " (conflict_on_")) return false;
  const size_t close = mark.find(')');
  return close != std::string_view::npos && close > 0 && close + 1 == mark.size();
}

// The names of the copy's mapping that the data file's lacks, or holds at
// another instant.
std::vector<std::string> lacking(const Stopwatches& copy, const Stopwatches& file) {
  std::vector<std::string> names;
  for (const Stopwatch& s : copy) {
    const Stopwatch* found = findStopwatch(file, s.name);
    if (found == nullptr || difference(found->start, s.start) != 0) names.push_back(s.name);
  }
  return names;
}

// What the copy at path holds that stopwatches lacks; none where it holds
// nothing new.
std::optional<ConflictCopy> judge(const std::string& path, const Stopwatches& stopwatches) {
  FileDescriptor fd(
      systemCalls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  std::string text;
  struct stat st{};
  int e = 0;
  if (!fd.isOpen() || systemCalls.fstat(fd.get(), &st) != 0) {
    e = errno;
  } else if (!S_ISREG(st.st_mode)) {
    return std::nullopt;  // a directory or a device of that name is no copy
  } else {
    e = readAll(fd.get(), maxDataFileSize, &text);
  }
  if (e == ENOENT) return std::nullopt;  // gone since the directory was read
  if (e != 0) return ConflictCopy{path, {}, errorText(e)};
  Result<Stopwatches> copy = decodeStopwatches(text);
  if (!copy.ok()) return ConflictCopy{path, {}, copy.error};
  std::vector<std::string> names = lacking(copy.value, stopwatches);
  if (names.empty()) return std::nullopt;
  return ConflictCopy{path, std::move(names), ""};
}

}  // namespace

bool isConflictCopyName(std::string_view name, std::string_view file) {
  // The extension as the engines take it: from the last dot, all of a name
  // that begins with its only one.
  const size_t dot = file.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : file.substr(dot);
  const std::string_view stem = file.substr(0, file.size() - ext.size());
  if (name.size() <= file.size() || name.substr(0, stem.size()) != stem ||
      name.substr(name.size() - ext.size()) != ext)
    return false;
  return isConflictMark(name.substr(stem.size(), name.size() - file.size()));
}

std::vector<ConflictCopy> conflictCopies(const std::string& dataFile,
                                         const Stopwatches& stopwatches) {
  std::vector<ConflictCopy> copies;
  Result<std::string> real = linkTarget(dataFile);
  if (!real.ok()) return copies;
  const std::string dir = parentDirectory(real.value), file = baseName(real.value);
  DIR* d = systemCalls.opendir(dir.c_str());
  if (d == nullptr) return copies;
  std::vector<std::string> found;
  while (const dirent* entry = systemCalls.readdir(d))
    if (isConflictCopyName(entry->d_name, file)) found.emplace_back(entry->d_name);
  (void)systemCalls.closedir(d);
  std::sort(found.begin(), found.end());
  for (const std::string& name : found) {
    std::string copyPath = dir;
    copyPath += '/';
    copyPath += name;
    if (std::optional<ConflictCopy> copy = judge(copyPath, stopwatches))
      copies.push_back(std::move(*copy));
  }
  return copies;
}

}  // namespace store
