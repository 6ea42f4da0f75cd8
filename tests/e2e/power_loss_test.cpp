// The power-loss checker: one command's save is recorded call by call (the
// fault shim's trace), every state a crash could leave is computed under
// two models of the disk (crash_model.h), rebuilt in a scratch directory,
// and loaded there by the real binary. Each state must load as the old
// mapping or the new one, and the next save must leave nothing of the
// crash behind. A removal of a name in neither mapping loads (with no lock
// file yet, without the lock); a start after it loads under the lock,
// finishing a cut-short save, and saves what it loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "e2e/crash_model.h"
#include "e2e/harness.h"
#include "store/json.h"

using namespace store;

namespace {

// What a case prepares before the recorded command.
struct Prepared {
  RunOptions options;                          // of the recorded run
  std::map<std::string, std::string> aliases;  // see crashStates
  std::unique_ptr<BindMount> mount;
  std::string shown;  // where the data shows outside the run; the data file when empty
};

struct CrashCase {
  const char* what;
  std::function<void(const ScratchHome&, Prepared&)> prepare;
  std::vector<std::string> args;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.what; }

// The mapping the data file holds, through its links; empty without one.
std::string mappingText(const std::string& dataFile) {
  struct stat st{};
  if (stat(dataFile.c_str(), &st) != 0) return "{}";
  Result<Stopwatches> d = decodeStopwatches(readFile(dataFile));
  if (!d.ok()) return "undecodable: " + d.error;
  return encodeStopwatches(d.value).value;
}

// The mapping without the entry name; empty when name was not in it.
std::string withoutEntry(const std::string& mapping, const std::string& name) {
  Result<Stopwatches> d = decodeStopwatches(mapping);
  if (!d.ok() || !removeStopwatch(d.value, name)) return "";
  return encodeStopwatches(d.value).value;
}

// Whatever in the tree under dir a crashed save of its own could leave.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    for (const std::string& n : listDirectory(d)) {
      std::string p = d + "/" + n;
      struct stat st{};
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(p);
      if (n.find(".new-") != std::string::npos || n.find(".journal") != std::string::npos)
        found.push_back(p);
    }
  };
  walk(dir);
  return found;
}

void dotfiles(const ScratchHome& h, const std::string& text, const std::string& link) {
  mkdir(h.configDir().c_str(), 0755);
  mkdir((h.root + "/dotfiles").c_str(), 0755);
  if (!text.empty()) writeFile(h.root + "/dotfiles/stopwatches", text);
  EXPECT_EQ(symlink(link.c_str(), h.dataFile().c_str()), 0);
}

const char oneEntry[] = "{\n  \"a\": \"2024-09-27T15:22:11Z\"\n}";
const char twoEntries[] =
    "{\n  \"a\": \"2024-09-27T15:22:11Z\",\n  \"b\": \"2024-09-27T15:22:11Z\"\n}";

const CrashCase crashCases[] = {
    {"first_start_without_config", [](const ScratchHome&, Prepared&) {}, {"work"}},
    {"start_over_one_entry",
     [](const ScratchHome& h, Prepared&) { h.writeData(oneEntry); },
     {"new"}},
    {"removal", [](const ScratchHome& h, Prepared&) { h.writeData(twoEntries); }, {"-c", "a"}},
    {"start_over_60000_entries",
     [](const ScratchHome& h, Prepared&) { h.writeData(dataFileText(60'000)); },
     {"new"}},
    {"symlink_grow",
     [](const ScratchHome& h, Prepared&) {
       dotfiles(h, dataFileText(200), h.root + "/dotfiles/stopwatches");
     },
     {"new"}},
    {"symlink_shrink",
     [](const ScratchHome& h, Prepared&) {
       dotfiles(h, dataFileText(200), h.root + "/dotfiles/stopwatches");
     },
     {"-c", "entry000007"}},
    {"relative_symlink",
     [](const ScratchHome& h, Prepared&) { dotfiles(h, twoEntries, "../../dotfiles/stopwatches"); },
     {"new"}},
    {"dangling_symlink",
     [](const ScratchHome& h, Prepared&) { dotfiles(h, "", "../../dotfiles/stopwatches"); },
     {"new"}},
    {"hard_link_grow",
     [](const ScratchHome& h, Prepared&) {
       h.writeData(dataFileText(200));
       EXPECT_EQ(link(h.dataFile().c_str(), (h.root + "/other").c_str()), 0);
     },
     {"new"}},
    {"hard_link_shrink",
     [](const ScratchHome& h, Prepared&) {
       h.writeData(dataFileText(200));
       EXPECT_EQ(link(h.dataFile().c_str(), (h.root + "/other").c_str()), 0);
     },
     {"-c", "entry000001"}},
    {"bind_mount",
     [](const ScratchHome& h, Prepared& p) {
       const std::string source = h.root + "/bound.json";
       writeFile(source, twoEntries);
       h.writeData("");
       p.mount = std::make_unique<BindMount>(source, h.dataFile());
       p.options = p.mount->inNamespace();
       p.aliases[h.dataFile()] = source;
       p.shown = source;
     },
     {"new"}},
    {"without_unnamed_files",
     [](const ScratchHome& h, Prepared& p) {
       h.writeData(twoEntries);
       p.options = withFaults(h, "tmpfile=95");  // EOPNOTSUPP
     },
     {"new"}},
};

class PowerLossTest : public testing::TestWithParam<CrashCase> {};

TEST_P(PowerLossTest, EveryCrashStateLoadsAsTheOldOrTheNewMapping) {
  const CrashCase& c = GetParam();
  ScratchHome home;
  Prepared p;
  c.prepare(home, p);
  if (p.mount && !p.mount->ok()) GTEST_SKIP() << "cannot make a bind mount here";
  // The tree the command starts from; the user database and the binary are
  // each state's own.
  Tree before = snapshotTree(home.root);
  for (const char* own : {"/passwd", "/group"}) before.erase(home.root + own);
  const std::string shown = p.shown.empty() ? home.dataFile() : p.shown;
  const std::string oldMapping = mappingText(shown);

  const std::string trace = home.root + "/trace";
  p.options.preload = faultShim();
  p.options.env.push_back("TICKTRACK_TRACE=" + trace);
  RunResult recorded = runTicktrack(home, c.args, p.options);
  ASSERT_EQ(recorded.out, "");
  const std::string newMapping = mappingText(shown);
  ASSERT_NE(newMapping, oldMapping);
  for (const std::string& e : p.options.env) {
    if (e.rfind("TICKTRACK_FAULT=", 0) == 0) {
      EXPECT_FALSE(firedFaults(home).empty()) << e;
    }
  }
  // The recording holds the save: the data file's new content written and
  // synced.
  ASSERT_TRUE(fileExists(trace)) << "the shim recorded nothing";
  const std::string calls = readFile(trace);
  EXPECT_NE(calls.find("\nfsync "), std::string::npos);
  EXPECT_TRUE(calls.rfind("write ", 0) == 0 || calls.find("\nwrite ") != std::string::npos);

  for (DiskModel model : {DiskModel::ext4Ordered, DiskModel::syncOnly}) {
    const char* modelName = model == DiskModel::ext4Ordered ? "ext4 ordered" : "sync only";
    SCOPED_TRACE(modelName);
    std::vector<Tree> states = crashStates(before, calls, model, p.aliases);
    EXPECT_GT(states.size(), 1u);
    int bad = 0;
    bool sawOld = false, sawNew = false;
    // In batches, each state in a home of its own.
    for (size_t first = 0; first < states.size(); first += 16) {
      size_t end = std::min(states.size(), first + 16);
      std::vector<std::unique_ptr<ScratchHome>> homes;
      std::vector<RunningTicktrack> probes;
      for (size_t i = first; i < end; ++i) {
        homes.push_back(std::make_unique<ScratchHome>());
        rebuildTree(states[i], home.root, homes.back()->root);
        // A power loss is followed by a reboot: the probe runs later than
        // any save still going on, so what the crash left is not another
        // machine's.
        probes.push_back(
            startTicktrack(*homes.back(), {"-c", "zz-probe"}, withClockAhead({}, 120)));
      }
      for (size_t i = first; i < end; ++i) {
        ScratchHome& h = *homes[i - first];
        RunningTicktrack& probe = probes[i - first];
        EXPECT_EQ(waitForEnd(probe, 30'000), 1);  // after its does-not-exist line
        // A removal of a name that is in neither mapping only loads; a start
        // then loads under the lock and saves, so the file shows what it
        // loaded.
        RunResult next = runTicktrack(h, {"zz-next"}, withClockAhead({}, 120));
        const std::string loaded = withoutEntry(mappingText(h.dataFile()), "zz-next");
        sawOld = sawOld || loaded == oldMapping;
        sawNew = sawNew || loaded == newMapping;
        bool good = probe.out == "Stopwatch 'zz-probe' does not exist.\n" && next.out.empty() &&
                    (loaded == oldMapping || loaded == newMapping) && leftovers(h.root).empty();
        if (!good) {
          ++bad;
          ADD_FAILURE() << "state " << i << ": the removal said "
                        << testing::PrintToString(probe.out) << ", the start "
                        << testing::PrintToString(next.out) << "; it loaded "
                        << loaded.substr(0, 300) << "; left behind "
                        << testing::PrintToString(leftovers(h.root));
        }
      }
    }
    // A crash before the save leaves the old mapping, one after it the new.
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
    EXPECT_EQ(bad, 0);
    std::printf("[power loss] %s, %s: %zu crash states, %d bad\n", c.what, modelName, states.size(),
                bad);
    RecordProperty(
        std::string(modelName == std::string("ext4 ordered") ? "ext4" : "sync") + "_states",
        std::to_string(states.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerLossTest, testing::ValuesIn(crashCases),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
