/*
 * Gives tests their files and times: it writes, rewrites, backdates and inspects files, and builds
 * data file text and timestamps. The functions share no state, so a result holds only for the
 * moment of the call. decodeFile reads through readFile, and timestampMillisAgo starts from
 * wallNowNanos.
 */
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/file_descriptor.h"
#include "store/json.h"

using namespace store;

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool makeOlder(const std::string& path, int seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone.
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec -= seconds;
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool overwriteFile(const std::string& path, const std::string& text) {
  // Without O_CREAT a missing file fails here instead of being created.
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_TRUNC));
  // A short write counts as failure too.
  return fd.isOpen() &&
         write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link still exists.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec a missing directory gives an empty list, not an exception.
  for (const auto& e : fs::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string dataFileText(int n) {
  std::string text = "{\n";
  for (int i = 0; i < n; ++i) {
    char line[80];
    snprintf(line, sizeof line, "  \"entry%06d\": \"2024-09-27T15:22:11.5+02:00\"%s\n", i,
             i + 1 < n ? "," : "");
    text += line;
  }
  return text + "}";
}

Stopwatches decodeFile(const std::string& path) {
  Result<Stopwatches> d = decodeStopwatches(readFile(path));
  // EXPECT_EQ does not stop the test, so the value is returned even after an error.
  EXPECT_EQ(d.error, "") << path;
  return d.value;
}

long long wallNowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

std::string timestampMillisAgo(long long ms) {
  long long t = wallNowNanos() / 1'000'000 - ms;
  // Rounds down before 1970 too, keeping millis within 0 to 999: t = -1 gives second -1 and 999
  // ms.
  time_t seconds = static_cast<time_t>(t >= 0 ? t / 1000 : (t - 999) / 1000);
  int millis = static_cast<int>(t - static_cast<long long>(seconds) * 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buf;
}

SideFileBinding bindingOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return {st.st_dev, st.st_ino};
}

ScratchDirectory::ScratchDirectory() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/ticktrack-test-XXXXXX";
  path = mkdtemp(pattern);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ec;
  // Passing ec keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path, ec);
}
