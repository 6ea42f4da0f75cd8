#include "e2e/crash_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "e2e/harness.h"
#include "store/file_io.h"
#include "store/location.h"
#include "store/side_file.h"

using namespace store;

namespace fs = std::filesystem;

namespace {

constexpr size_t blockSize = 4096;

// A recorded call.
struct Op {
  std::string kind;  // as in the trace: create, tmpfile, write, ...
  unsigned long long ino = 0;
  long long offset = 0, length = 0;
  std::string path, to, bytes;
};

std::vector<Op> parseTrace(const std::string& trace) {
  std::vector<Op> ops;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) break;
    std::istringstream line(trace.substr(pos, end - pos));
    pos = end + 1;
    Op op;
    line >> op.kind;
    if (op.kind == "rename" || op.kind == "exchange" || op.kind == "unlink") {
      line >> op.path >> op.to;
    } else {
      line >> op.ino;
      if (op.kind == "write") {
        line >> op.offset >> op.length;
        op.bytes = trace.substr(pos, static_cast<size_t>(op.length));
        pos += static_cast<size_t>(op.length);
      } else if (op.kind == "truncate") {
        line >> op.length;
      } else {
        line >> op.path;
      }
    }
    ops.push_back(op);
  }
  return ops;
}

// A file's content as synced and as the process left it in memory.
struct Data {
  std::string durable, current;
};

// An operation on names, with the directories whose fsync makes it durable.
struct NameOp {
  Op op;
  long long inode = 0;  // the inode the new name gets (create, link, mkdir)
  std::set<long long> dirs;
  bool durable = false;
};

// The tree as far as the first n operations ran, in memory.
struct Replay {
  Tree names;                                   // path to entry (inode and kind)
  std::map<unsigned long long, long long> ids;  // inode number to model id
  std::map<long long, Data> data;               // by model id
  std::vector<NameOp> nameOps;
  long long nextId = -1;

  long long idOf(unsigned long long ino) {
    auto it = ids.find(ino);
    return it == ids.end() ? static_cast<long long>(ino) : it->second;
  }
  // A new inode: its number may be one a freed inode had.
  long long fresh(unsigned long long ino) { return ids[ino] = nextId--; }
  long long dirOf(const std::string& path) const {
    auto it = names.find(parentDirectory(path));
    return it == names.end() ? 0 : it->second.inode;
  }
};

void applyName(Tree& tree, const NameOp& n) {
  const Op& op = n.op;
  if (op.kind == "create" || op.kind == "link") {
    tree[op.path] = Entry{Entry::Kind::file, n.inode, ""};
  } else if (op.kind == "mkdir") {
    tree[op.path] = Entry{Entry::Kind::directory, n.inode, ""};
  } else if (op.kind == "rename") {
    auto it = tree.find(op.path);
    if (it == tree.end()) return;  // its link never persisted
    Entry e = it->second;
    tree.erase(it);
    tree[op.to] = e;
  } else if (op.kind == "exchange") {
    // A name is found as it was given, or, as the tree names what was there
    // before the run, cleaned of the ".." a relative link's target has.
    const auto named = [&tree](const std::string& path) {
      auto it = tree.find(path);
      return it != tree.end() ? it : tree.find(cleanPath(path));
    };
    auto from = named(op.path), to = named(op.to);
    if (from == tree.end() || to == tree.end()) return;  // a link that never persisted
    std::swap(from->second, to->second);
  } else if (op.kind == "unlink") {
    tree.erase(op.path);
  }
}

void step(Replay& r, const Op& op) {
  if (op.kind == "create" || op.kind == "tmpfile" || op.kind == "mkdir") {
    long long id = r.fresh(op.ino);
    r.data[id] = {};
    if (op.kind == "tmpfile") return;
    NameOp n{op, id, {r.dirOf(op.path)}};
    applyName(r.names, n);
    r.nameOps.push_back(n);
  } else if (op.kind == "link") {
    NameOp n{op, r.idOf(op.ino), {r.dirOf(op.path)}};
    applyName(r.names, n);
    r.nameOps.push_back(n);
  } else if (op.kind == "rename" || op.kind == "exchange" || op.kind == "unlink") {
    NameOp n{op, 0, {r.dirOf(op.path)}};
    if (op.kind != "unlink") n.dirs.insert(r.dirOf(op.to));
    applyName(r.names, n);
    r.nameOps.push_back(n);
  } else if (op.kind == "write") {
    std::string& c = r.data[r.idOf(op.ino)].current;
    size_t end = static_cast<size_t>(op.offset) + op.bytes.size();
    if (c.size() < end) c.resize(end, '\0');
    c.replace(static_cast<size_t>(op.offset), op.bytes.size(), op.bytes);
  } else if (op.kind == "truncate") {
    r.data[r.idOf(op.ino)].current.resize(static_cast<size_t>(op.length), '\0');
  } else if (op.kind == "fsync") {
    long long id = r.idOf(op.ino);
    Data& d = r.data[id];
    d.durable = d.current;
    // A directory's fsync makes the operations on names in it durable.
    for (NameOp& n : r.nameOps)
      if (n.dirs.count(id) != 0) {
        n.dirs.erase(id);
        n.durable = n.durable || n.dirs.empty();
      }
  }
}

// The contents an unsynced file may have after a crash: the synced bytes,
// the new ones, and for each block that differs, the new bytes up to it with
// that block old or zeros and the rest old, at either length.
std::vector<std::string> dataVariants(const Data& d) {
  if (d.durable == d.current) return {d.current};
  std::set<std::string> out = {d.durable, d.current};
  size_t longest = std::max(d.durable.size(), d.current.size());
  std::string old = d.durable, now = d.current;
  old.resize(longest, '\0');
  now.resize(longest, '\0');
  for (size_t b = 0; b * blockSize < longest; ++b) {
    size_t at = b * blockSize, n = std::min(blockSize, longest - at);
    if (old.compare(at, n, now, at, n) == 0) continue;
    for (bool zeros : {false, true}) {
      std::string mix = now.substr(0, at) + (zeros ? std::string(n, '\0') : old.substr(at, n)) +
                        old.substr(at + n);
      for (size_t size : {d.durable.size(), d.current.size()}) out.insert(mix.substr(0, size));
    }
  }
  return {out.begin(), out.end()};
}

// The trees whose names are tree and whose unsynced files take each of
// their possible contents.
void withData(const Tree& tree, const Replay& r, std::set<std::string>& seen,
              std::vector<Tree>& states) {
  std::map<long long, std::vector<std::string>> choices;
  for (const auto& [path, e] : tree) {
    if (e.kind != Entry::Kind::file || choices.count(e.inode) != 0) continue;
    auto it = r.data.find(e.inode);
    if (it != r.data.end()) choices[e.inode] = dataVariants(it->second);
  }
  std::function<void(std::map<long long, std::vector<std::string>>::const_iterator, Tree&)> pick =
      [&](auto at, Tree& t) {
        if (at == choices.end()) {
          std::string key;
          for (const auto& [path, e] : t)
            key += path + '\0' + std::to_string(static_cast<int>(e.kind)) + '\0' +
                   std::to_string(e.inode) + '\0' + e.bytes + '\1';
          if (seen.insert(key).second) states.push_back(t);
          return;
        }
        // Every name of one inode shows the same bytes.
        for (const std::string& bytes : at->second) {
          for (auto& [path, e] : t)
            if (e.kind == Entry::Kind::file && e.inode == at->first) e.bytes = bytes;
          pick(std::next(at), t);
        }
      };
  Tree t = tree;
  pick(choices.cbegin(), t);
}

}  // namespace

Tree snapshotTree(const std::string& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry e;
    e.inode = static_cast<long long>(st.st_ino);
    if (S_ISDIR(st.st_mode)) {
      e.kind = Entry::Kind::directory;
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = Entry::Kind::symlink;
      e.bytes = fs::read_symlink(path, ec).string();
    } else {
      e.bytes = readFile(path);
    }
    tree[path] = e;
  }
  return tree;
}

std::vector<Tree> crashStates(const Tree& before, const std::string& traceBytes, DiskModel model,
                              const std::map<std::string, std::string>& aliases) {
  Replay r;
  r.names = before;
  for (const auto& [path, e] : before)
    if (e.kind == Entry::Kind::file) r.data[e.inode] = {e.bytes, e.bytes};
  for (const auto& [alias, source] : aliases) r.names[alias] = r.names[source];

  std::vector<Op> ops = parseTrace(traceBytes);
  std::vector<Tree> states;
  std::set<std::string> seen;
  for (size_t k = 0; k <= ops.size(); ++k) {
    if (k > 0) step(r, ops[k - 1]);
    const std::vector<NameOp>& n = r.nameOps;
    if (model == DiskModel::ext4Ordered) {
      // A prefix persists, at least up to the last durable operation.
      size_t first = 0;
      for (size_t i = 0; i < n.size(); ++i)
        if (n[i].durable) first = i + 1;
      for (size_t j = first; j <= n.size(); ++j) {
        Tree t = before;
        for (const auto& [alias, source] : aliases) t[alias] = t[source];
        for (size_t i = 0; i < j; ++i) applyName(t, n[i]);
        withData(t, r, seen, states);
      }
    } else {
      std::vector<size_t> open;
      for (size_t i = 0; i < n.size(); ++i)
        if (!n[i].durable) open.push_back(i);
      EXPECT_LE(open.size(), 12u) << "too many unsynced operations to enumerate";
      for (unsigned long mask = 0; mask < (1ul << open.size()); ++mask) {
        Tree t = before;
        for (const auto& [alias, source] : aliases) t[alias] = t[source];
        for (size_t i = 0, o = 0; i < n.size(); ++i) {
          bool chosen = n[i].durable || ((mask >> o) & 1ul) != 0;
          if (!n[i].durable) ++o;
          if (chosen) applyName(t, n[i]);
        }
        withData(t, r, seen, states);
      }
    }
  }
  return states;
}

void rebuildTree(const Tree& tree, const std::string& from, const std::string& to) {
  auto moved = [&](const std::string& p) {
    return p.compare(0, from.size(), from) == 0 ? to + p.substr(from.size()) : p;
  };
  std::map<long long, std::string> firstName;
  for (const auto& [path, e] : tree) {  // parents sort before their children
    const std::string at = moved(path);
    if (e.kind == Entry::Kind::directory) {
      mkdir(at.c_str(), 0755);
    } else if (e.kind == Entry::Kind::symlink) {
      EXPECT_EQ(symlink(moved(e.bytes).c_str(), at.c_str()), 0) << at;
    } else if (auto it = firstName.find(e.inode); it != firstName.end()) {
      EXPECT_EQ(link(it->second.c_str(), at.c_str()), 0) << at;
    } else {
      writeFile(at, e.bytes);
      firstName[e.inode] = at;
    }
  }
  // A complete side file names the file it belongs to by device and inode,
  // which a rebuilt tree cannot keep: it is bound again to the rebuilt file
  // of the inode it named, as it would be had the state been left in place.
  for (const auto& [path, e] : tree) {
    if (e.kind != Entry::Kind::file || path.size() < 8 ||
        path.compare(path.size() - 8, 8, ".journal") != 0)
      continue;
    SideFile side = readSideFile(moved(path));
    auto bound = firstName.find(static_cast<long long>(side.binding.inode));
    if (side.state != SideFile::State::complete || bound == firstName.end() ||
        !fileExists(bound->second))
      continue;
    EXPECT_EQ(writeSideFile(moved(path), bindingOf(bound->second), side.text, side.before), 0);
  }
}
