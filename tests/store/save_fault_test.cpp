// Every step of a save and of a load failed in process, through the store's
// table of system calls (FaultCalls): each errno that the save's tables
// (afterFailure, one per family of steps) answer differently, on each path,
// and what the store does then: its result and message, the data file's
// content and inode, and the files left beside it. The next load under the
// lock then finds what the row promised, a side file left behind rolled
// back. Then the calls no step reaches (the lock's, start-up's, a link's),
// and a check that every call of the list is failed by some row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "instant_at.h"
#include "store/change.h"
#include "store/data_file.h"
#include "store/json.h"
#include "store/location.h"
#include "store/lock.h"
#include "store/side_file.h"
#include "support/fault_calls.h"
#include "support/files.h"

using namespace store;

namespace {

// The files a fault is on, as FaultCalls matches paths.
const std::string dataFile = "*/config/.stopwatches";
const std::string sideFile = "*/config/.stopwatches.journal";
const std::string newFile = "*/config/.stopwatches.new-*|*/config/(unnamed)";
const std::string directory = "*/config";
const std::string leftover = ".stopwatches.new-1-2-3";  // a killed save's new file

Fault on(Call call, int e, const std::string& path) { return {call, e, path}; }
// The opens, told apart by their flags.
Fault unnamedCreate(int e) { return on(Call::open, e, directory).withFlags(O_TMPFILE, O_TMPFILE); }
Fault namedCreate(int e, const std::string& path) {
  return on(Call::open, e, path).withFlags(O_CREAT, O_CREAT);
}
Fault dataOpen(int e, int access) {
  return on(Call::open, e, dataFile).withFlags(O_ACCMODE | O_CREAT, access);
}
Fault directoryOpen(int e) {
  return on(Call::open, e, directory).withFlags(O_TMPFILE, O_DIRECTORY);
}
// A directory that refuses new files, and a data file that cannot be
// renamed over (a mount point): both written in place. The commit where
// names can be swapped (the tests' directory is on such a file system).
const Fault refusing = unnamedCreate(EACCES);
const Fault busy = on(Call::renameat2, EBUSY, dataFile);

// The data file before the save (its mapping before is {a}, the save's
// {a, b}).
enum class Start {
  oneLink,        // replaced
  twoLinks,       // written in place
  absent,         // no file yet
  foreignOwner,   // another account's (root only): its new file needs fchown
  withAttribute,  // an extended attribute its new file must get
  withLeftover,   // beside a killed save's new file, older than any save
};
// done: where written in place, behind a side file; unprotected: in place
// without one (its directory refused it, or had no room).
enum class Ends { done, unprotected, fileChanged, failed };
enum class Holds { old, updated, nothing };  // trailing blanks aside
enum class Inode { kept, replaced };

using enum Ends;
using enum Holds;
using enum Inode;

// The file system the directory is taken to be on: as it is, NFS, a local
// one that swaps names (tmpfs) or one that does not (overlayfs), so that
// the rows of the swap and of the rename run wherever the tests do.
enum class Disk { asIs, network, swapping, plain };
constexpr Disk network = Disk::network;
constexpr Disk swapping = Disk::swapping;
constexpr Disk plain = Disk::plain;

struct SaveCase {
  const char* what;
  Start start;
  std::vector<Fault> faults;  // each must fire
  Ends ends;
  const char* error;  // the save's error, PATH for the data file's path
  Holds holds;
  Inode inode;
  // Left in the directory besides the data file and its lock.
  std::vector<std::string> left = {};
  Disk disk = Disk::asIs;  // what the directory's statfs says
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.what; }

const std::string journal = ".stopwatches.journal";
const char* const noError = "";
constexpr Start oneLink = Start::oneLink;
constexpr Start twoLinks = Start::twoLinks;

// clang-format off
const SaveCase saveCases[] = {
    // Replacing. createNew: refused or no room gives way to writing in
    // place; other errors fail; no unnamed files here, a named one.
    {"createNew_EIO", oneLink, {unnamedCreate(EIO)}, failed, "open PATH: input/output error", old, kept},
    {"createNew_EACCES", oneLink, {unnamedCreate(EACCES)}, done, noError, updated, kept},
    {"createNew_EROFS", oneLink, {unnamedCreate(EROFS)}, done, noError, updated, kept},
    {"createNew_ENOSPC", oneLink, {unnamedCreate(ENOSPC)}, done, noError, updated, kept},
    {"createNew_EDQUOT", oneLink, {unnamedCreate(EDQUOT)}, done, noError, updated, kept},
    {"createNew_no_unnamed_EOPNOTSUPP", oneLink, {unnamedCreate(EOPNOTSUPP)}, done, noError, updated, replaced},
    {"createNew_no_unnamed_EISDIR", oneLink, {unnamedCreate(EISDIR)}, done, noError, updated, replaced},
    {"createNew_no_unnamed_EINVAL", oneLink, {unnamedCreate(EINVAL)}, done, noError, updated, replaced},
    {"createNew_named_EIO", oneLink, {unnamedCreate(EOPNOTSUPP), namedCreate(EIO, newFile)}, failed, "open PATH: input/output error", old, kept},
    {"createNew_named_EEXIST_once", oneLink, {unnamedCreate(EOPNOTSUPP), namedCreate(EEXIST, newFile).onCall(1)}, done, noError, updated, replaced},
    // No inode for any new file: in place, without a side file.
    {"createNew_named_ENOSPC", oneLink, {unnamedCreate(EOPNOTSUPP), namedCreate(ENOSPC, "")}, unprotected, noError, updated, kept},
    // carryOwner, carryAttributes: the new file cannot be what the old one
    // was, so in place; carryMode fails.
    {"carryOwner_fstat_EIO", oneLink, {on(Call::fstat, EIO, newFile)}, done, noError, updated, kept},
    {"carryOwner_fchown_EPERM", Start::foreignOwner, {on(Call::fchown, EPERM, newFile)}, done, noError, updated, kept},
    {"carryMode_EIO", oneLink, {on(Call::fchmod, EIO, newFile)}, failed, "chmod PATH: input/output error", old, kept},
    {"carryMode_EPERM", oneLink, {on(Call::fchmod, EPERM, newFile)}, failed, "chmod PATH: operation not permitted", old, kept},
    {"carryAttributes_listxattr_EIO", oneLink, {on(Call::listxattr, EIO, dataFile)}, done, noError, updated, kept},
    {"carryAttributes_listxattr_ENOTSUP", oneLink, {on(Call::listxattr, ENOTSUP, dataFile)}, done, noError, updated, replaced},
    {"carryAttributes_getxattr_EIO", Start::withAttribute, {on(Call::getxattr, EIO, dataFile)}, done, noError, updated, kept},
    {"carryAttributes_fsetxattr_EPERM", Start::withAttribute, {on(Call::fsetxattr, EPERM, newFile)}, done, noError, updated, kept},
    {"carryAttributes_fremovexattr_EIO", oneLink, {on(Call::fremovexattr, EIO, newFile)}, done, noError, updated, kept},
    // writeNew, syncNew, linkNew, closeNew: no room gives way to writing
    // in place; other errors fail, and the new file goes.
    {"writeNew_EIO", oneLink, {on(Call::write, EIO, newFile)}, failed, "write PATH: input/output error", old, kept},
    {"writeNew_ENOSPC", oneLink, {on(Call::write, ENOSPC, newFile)}, done, noError, updated, kept},
    {"writeNew_EDQUOT", oneLink, {on(Call::write, EDQUOT, newFile)}, done, noError, updated, kept},
    {"syncNew_EIO", oneLink, {on(Call::fsync, EIO, newFile)}, failed, "sync PATH: input/output error", old, kept},
    {"syncNew_ENOSPC", oneLink, {on(Call::fsync, ENOSPC, newFile)}, done, noError, updated, kept},
    {"linkNew_EIO", oneLink, {on(Call::linkat, EIO, newFile)}, failed, "link PATH: input/output error", old, kept},
    {"linkNew_ENOSPC", oneLink, {on(Call::linkat, ENOSPC, newFile)}, done, noError, updated, kept},
    {"linkNew_first_form_ENOENT", oneLink, {on(Call::linkat, ENOENT, newFile).onCall(1)}, done, noError, updated, replaced},
    {"closeNew_EIO", oneLink, {on(Call::close, EIO, newFile)}, failed, "close PATH: input/output error", old, kept},
    {"closeNew_ENOSPC", oneLink, {on(Call::close, ENOSPC, newFile)}, done, noError, updated, kept},
    {"closeNew_named_EIO", oneLink, {unnamedCreate(EOPNOTSUPP), on(Call::close, EIO, newFile)}, failed, "close PATH: input/output error", old, kept},
    // exchangeNew, where names can be swapped: a mount point gives way to
    // writing in place; a kernel or file system without swaps renames; a
    // name gone since the check (another program's replace, half done) is
    // a file changed since its load; other errors stand on a local disk.
    {"exchangeNew_EIO", oneLink, {on(Call::renameat2, EIO, dataFile)}, failed, "rename PATH: input/output error", old, kept, {}, swapping},
    {"exchangeNew_EBUSY", oneLink, {busy}, done, noError, updated, kept, {}, swapping},
    {"exchangeNew_EXDEV", oneLink, {on(Call::renameat2, EXDEV, dataFile)}, done, noError, updated, kept, {}, swapping},
    {"exchangeNew_EINVAL", oneLink, {on(Call::renameat2, EINVAL, dataFile)}, done, noError, updated, replaced, {}, swapping},
    {"exchangeNew_ENOSYS", oneLink, {on(Call::renameat2, ENOSYS, dataFile)}, done, noError, updated, replaced, {}, swapping},
    {"exchangeNew_EINVAL_rename_EIO", oneLink, {on(Call::renameat2, EINVAL, dataFile), on(Call::rename, EIO, dataFile)}, failed, "rename PATH: input/output error", old, kept, {}, swapping},
    {"exchangeNew_ENOENT", oneLink, {on(Call::renameat2, ENOENT, dataFile)}, fileChanged, noError, old, kept, {}, swapping},
    {"exchangeNew_carried_out_EIO_local", oneLink, {on(Call::renameat2, EIO, dataFile).afterDoing()}, failed, "rename PATH: input/output error", updated, replaced, {}, swapping},
    // The file swapped out cannot be looked at: taken for another's, it is
    // swapped back.
    {"exchangeNew_lstat_EIO", oneLink, {on(Call::lstat, EIO, newFile)}, fileChanged, noError, old, kept, {}, swapping},
    // renameNew, where names are not swapped: a mount point gives way to
    // writing in place; a lost reply is looked into only where a network
    // can lose one.
    {"renameNew_EIO", oneLink, {on(Call::rename, EIO, dataFile)}, failed, "rename PATH: input/output error", old, kept, {}, plain},
    {"renameNew_EBUSY", oneLink, {on(Call::rename, EBUSY, dataFile)}, done, noError, updated, kept, {}, plain},
    {"renameNew_EXDEV", oneLink, {on(Call::rename, EXDEV, dataFile)}, done, noError, updated, kept, {}, plain},
    {"renameNew_carried_out_EIO_local", oneLink, {on(Call::rename, EIO, dataFile).afterDoing()}, failed, "rename PATH: input/output error", updated, replaced, {}, plain},
    {"renameNew_lost_EIO_network", oneLink, {on(Call::rename, EIO, dataFile).afterDoing()}, done, noError, updated, replaced, {}, network},
    {"renameNew_lost_ETIMEDOUT_network", oneLink, {on(Call::rename, ETIMEDOUT, dataFile).afterDoing()}, done, noError, updated, replaced, {}, network},
    {"renameNew_lost_ENOTCONN_network", oneLink, {on(Call::rename, ENOTCONN, dataFile).afterDoing()}, done, noError, updated, replaced, {}, network},
    // The file cannot be looked at either (the connection gone): the change may have been made.
    {"renameNew_lost_EIO_cannot_look_network", oneLink, {on(Call::rename, EIO, dataFile).afterDoing(), dataOpen(EIO, O_RDONLY)}, failed, "rename PATH: input/output error; PATH cannot be looked at now, and the change may have been made", updated, replaced, {}, network},
    {"renameNew_EIO_not_done_network", oneLink, {on(Call::rename, EIO, dataFile)}, failed, "rename PATH: input/output error", old, kept, {}, network},
    {"renameNew_EACCES_network", oneLink, {on(Call::rename, EACCES, dataFile).afterDoing()}, failed, "rename PATH: permission denied", updated, replaced, {}, network},
    // A rename sent again to a server that restarted after carrying it out
    // finds no new file: done where the file holds the new content; on a
    // local disk, or where it does not, the error stands.
    {"renameNew_carried_out_ENOENT_network", oneLink, {on(Call::rename, ENOENT, dataFile).afterDoing()}, done, noError, updated, replaced, {}, network},
    {"renameNew_ENOENT_not_done_network", oneLink, {on(Call::rename, ENOENT, dataFile)}, failed, "rename PATH: no such file or directory", old, kept, {}, network},
    {"renameNew_carried_out_ENOENT_local", oneLink, {on(Call::rename, ENOENT, dataFile).afterDoing()}, failed, "rename PATH: no such file or directory", updated, replaced, {}, plain},
    // syncDirectory after the rename: on a local disk the error stands and
    // says what the file holds; over a network, done if it holds the text.
    {"syncDirectory_EIO_local", oneLink, {on(Call::fsync, EIO, directory)}, failed, "sync PATH: input/output error; PATH holds the new content, which a power loss may take back", updated, replaced},
    {"syncDirectory_open_EIO_local", oneLink, {directoryOpen(EIO)}, failed, "sync PATH: input/output error; PATH holds the new content, which a power loss may take back", updated, replaced},
    {"syncDirectory_EIO_network", oneLink, {on(Call::fsync, EIO, directory)}, done, noError, updated, replaced, {}, network},
    {"syncDirectory_ETIMEDOUT_network", oneLink, {on(Call::fsync, ETIMEDOUT, directory)}, done, noError, updated, replaced, {}, network},
    {"syncDirectory_EINVAL", oneLink, {on(Call::fsync, EINVAL, directory)}, done, noError, updated, replaced},
    // The check before the rename: a stamp that cannot be had is a file
    // changed since its load, written by no one.
    {"check_statx_EIO", oneLink, {on(Call::statx, EIO, dataFile)}, done, noError, updated, replaced},
    {"check_open_EIO", oneLink, {dataOpen(EIO, O_RDONLY)}, done, noError, updated, replaced},
    {"check_statx_and_fstat_EIO", oneLink, {on(Call::statx, EIO, dataFile), on(Call::fstat, EIO, dataFile)}, fileChanged, noError, old, kept},
    // A file system whose kind cannot be told is taken for a local disk: a
    // lost reply is not looked into, even where it is a network's.
    {"statfs_EIO", oneLink, {on(Call::statfs, EIO, directory)}, done, noError, updated, replaced},
    {"statfs_EIO_network", oneLink, {on(Call::statfs, EIO, directory), on(Call::rename, EIO, dataFile).afterDoing()}, failed, "rename PATH: input/output error", updated, replaced, {}, network},
    // Which path: a file that cannot be looked at or written is kept.
    {"lstat_EIO", oneLink, {on(Call::lstat, EIO, dataFile)}, done, noError, updated, kept},
    {"faccessat_EROFS", oneLink, {on(Call::faccessat, EROFS, dataFile)}, done, noError, updated, kept},
    // Leftovers that cannot be listed or removed stay; the save goes on.
    {"leftovers_readdir_EIO", Start::withLeftover, {on(Call::readdir, EIO, directory)}, done, noError, updated, replaced, {leftover}},
    {"leftovers_fstatat_EIO", Start::withLeftover, {on(Call::fstatat, EIO, directory + "/" + leftover)}, done, noError, updated, replaced, {leftover}},
    {"leftovers_opendir_EIO", Start::withLeftover, {on(Call::opendir, EIO, directory)}, done, noError, updated, replaced, {leftover}},
    {"leftovers_closedir_EIO", Start::withLeftover, {on(Call::closedir, EIO, directory)}, done, noError, updated, replaced},
    {"leftovers_unlinkat_EIO", Start::withLeftover, {on(Call::unlinkat, EIO, directory + "/" + leftover)}, done, noError, updated, replaced, {leftover}},

    // In place, up to the side file: the file is not touched yet.
    {"openInPlace_EIO", twoLinks, {dataOpen(EIO, O_RDWR)}, failed, "open PATH: input/output error", old, kept},
    {"openInPlace_EACCES", twoLinks, {dataOpen(EACCES, O_RDWR)}, failed, "open PATH: permission denied", old, kept},
    {"statInPlace_EIO", twoLinks, {on(Call::fstat, EIO, dataFile).onCall(1)}, failed, "stat PATH: input/output error", old, kept},
    {"readInPlace_EIO", twoLinks, {on(Call::read, EIO, dataFile)}, failed, "read PATH: input/output error", old, kept},
    {"reserve_EOPNOTSUPP", twoLinks, {on(Call::fallocate, EOPNOTSUPP, dataFile)}, done, noError, updated, kept},
    {"reserve_ENOSYS", twoLinks, {on(Call::fallocate, ENOSYS, dataFile)}, done, noError, updated, kept},
    {"reserve_ENOSPC", twoLinks, {on(Call::fallocate, ENOSPC, dataFile)}, failed, "allocate PATH: no space left on device", old, kept},
    {"reserve_EDQUOT", twoLinks, {on(Call::fallocate, EDQUOT, dataFile)}, failed, "allocate PATH: disk quota exceeded", old, kept},
    {"reserve_EIO", twoLinks, {on(Call::fallocate, EIO, dataFile)}, failed, "allocate PATH: input/output error", old, kept},
    {"reserve_refused_and_no_room", oneLink, {refusing, on(Call::fallocate, ENOSPC, dataFile)}, failed, "allocate PATH: no space left on device", old, kept},
    {"reserveByWriting_ENOSPC", twoLinks, {on(Call::fallocate, EOPNOTSUPP, dataFile), on(Call::write, ENOSPC, dataFile)}, failed, "allocate PATH: no space left on device", old, kept},
    {"reserveByWriting_sync_EIO", twoLinks, {on(Call::fallocate, EOPNOTSUPP, dataFile), on(Call::fsync, EIO, dataFile).onCall(1)}, failed, "allocate PATH: input/output error", old, kept},
    {"reserveByWriting_cut_back_fails", twoLinks, {on(Call::fallocate, EOPNOTSUPP, dataFile), on(Call::write, ENOSPC, dataFile).afterDoing(), on(Call::ftruncate, EIO, dataFile)}, failed, "allocate PATH: no space left on device", old, kept},
    // The side file: refused, taken or no room, the write goes on
    // unprotected; other errors fail with the file untouched.
    {"openSideFile_EACCES", twoLinks, {namedCreate(EACCES, sideFile)}, unprotected, noError, updated, kept},
    {"openSideFile_EROFS", twoLinks, {namedCreate(EROFS, sideFile)}, unprotected, noError, updated, kept},
    {"openSideFile_ENOSPC", twoLinks, {namedCreate(ENOSPC, sideFile)}, unprotected, noError, updated, kept},
    {"openSideFile_EDQUOT", twoLinks, {namedCreate(EDQUOT, sideFile)}, unprotected, noError, updated, kept},
    {"openSideFile_EEXIST", twoLinks, {namedCreate(EEXIST, sideFile)}, unprotected, noError, updated, kept},
    {"openSideFile_EISDIR", twoLinks, {namedCreate(EISDIR, sideFile)}, unprotected, noError, updated, kept},
    {"openSideFile_EIO", twoLinks, {namedCreate(EIO, sideFile)}, failed, "open PATH (its side file PATH.journal): input/output error", old, kept},
    {"openSideFile_lstat_EIO", twoLinks, {on(Call::lstat, EIO, sideFile)}, failed, "open PATH (its side file PATH.journal): input/output error", old, kept},
    {"openSideFile_refusing_directory", oneLink, {refusing, namedCreate(EACCES, sideFile)}, unprotected, noError, updated, kept},
    {"writeSideFile_ENOSPC", twoLinks, {on(Call::write, ENOSPC, sideFile)}, unprotected, noError, updated, kept},
    {"writeSideFile_EDQUOT", twoLinks, {on(Call::write, EDQUOT, sideFile)}, unprotected, noError, updated, kept},
    {"writeSideFile_EFBIG", twoLinks, {on(Call::write, EFBIG, sideFile)}, unprotected, noError, updated, kept},
    {"writeSideFile_EIO", twoLinks, {on(Call::write, EIO, sideFile)}, failed, "write PATH (its side file PATH.journal): input/output error", old, kept},
    {"syncSideFile_ENOSPC", twoLinks, {on(Call::fsync, ENOSPC, sideFile)}, unprotected, noError, updated, kept},
    {"syncSideFile_EIO", twoLinks, {on(Call::fsync, EIO, sideFile)}, failed, "sync PATH (its side file PATH.journal): input/output error", old, kept},
    {"syncSideFile_close_EIO", twoLinks, {on(Call::close, EIO, sideFile)}, failed, "sync PATH (its side file PATH.journal): input/output error", old, kept},
    {"syncSideFile_directory_EIO", twoLinks, {on(Call::fsync, EIO, directory).onCall(1)}, failed, "sync PATH (its side file PATH.journal): input/output error", old, kept},
    // From the first byte on, a failure puts the content before back and
    // removes the side file. The faults are carried out first where the
    // call would change the file, so that only the rollback can undo it.
    {"overwrite_EIO", twoLinks, {on(Call::write, EIO, dataFile).onCall(1).afterDoing()}, failed, "write PATH: input/output error", old, kept},
    {"overwrite_ENOSPC", twoLinks, {on(Call::write, ENOSPC, dataFile).onCall(1).afterDoing()}, failed, "write PATH: no space left on device", old, kept},
    {"overwrite_lseek_EIO", twoLinks, {on(Call::lseek, EIO, dataFile).onCall(1)}, failed, "write PATH: input/output error", old, kept},
    {"truncateInPlace_EIO", twoLinks, {on(Call::ftruncate, EIO, dataFile).onCall(1).afterDoing()}, failed, "truncate PATH: input/output error", old, kept},
    {"truncateInPlace_EROFS", twoLinks, {on(Call::ftruncate, EROFS, dataFile).onCall(1)}, failed, "truncate PATH: read-only file system", old, kept},
    {"syncInPlace_EIO", twoLinks, {on(Call::fsync, EIO, dataFile).onCall(1).afterDoing()}, failed, "sync PATH: input/output error", old, kept},
    {"syncInPlace_ENOSPC", twoLinks, {on(Call::fsync, ENOSPC, dataFile).onCall(1)}, failed, "sync PATH: no space left on device", old, kept},
    {"closeInPlace_EIO", twoLinks, {on(Call::close, EIO, dataFile).onCall(1)}, failed, "close PATH: input/output error", old, kept},
    {"removeSideFile_EIO", twoLinks, {on(Call::unlink, EIO, sideFile).onCall(1)}, failed, "remove PATH (its side file PATH.journal): input/output error", old, kept},
    // The side file removed already, by a sync engine spreading another
    // machine's removal: the commit is done, the file holding the new
    // content.
    {"removeSideFile_ENOENT_removed_already", twoLinks, {on(Call::unlink, ENOENT, sideFile).onCall(1).afterDoing()}, done, noError, updated, kept},
    {"removeSideFile_directory_EIO", twoLinks, {on(Call::fsync, EIO, directory).onCall(2)}, failed, "remove PATH (its side file PATH.journal): input/output error", old, kept},
    {"overwrite_EIO_busy", oneLink, {busy, on(Call::write, EIO, dataFile).onCall(1).afterDoing()}, failed, "write PATH: input/output error", old, kept, {}, swapping},
    {"overwrite_EIO_reserved_by_writing", twoLinks, {on(Call::fallocate, EOPNOTSUPP, dataFile), on(Call::write, EIO, dataFile).onCall(2).afterDoing()}, failed, "write PATH: input/output error", old, kept},
    // Unprotected (no side file): the content before still goes back.
    {"overwrite_EIO_unprotected", oneLink, {refusing, namedCreate(EACCES, sideFile), on(Call::write, EIO, dataFile).onCall(1).afterDoing()}, failed, "write PATH: input/output error", old, kept},
    // The rollback fails too: the side file stays, and the next load under
    // the lock rolls back.
    {"overwrite_EIO_rollback_write_fails", twoLinks, {on(Call::write, EIO, dataFile).onCall(1).afterDoing(), on(Call::write, EIO, dataFile).onCall(2)}, failed, "write PATH: input/output error", updated, kept, {journal}},
    {"syncInPlace_EIO_every_sync", twoLinks, {on(Call::fsync, EIO, dataFile)}, failed, "sync PATH: input/output error", old, kept, {journal}},
    {"truncateInPlace_EROFS_every_truncate", twoLinks, {on(Call::ftruncate, EROFS, dataFile), on(Call::write, EROFS, dataFile).onCall(2)}, failed, "truncate PATH: read-only file system", updated, kept, {journal}},
    {"removeSideFile_EIO_every_unlink", twoLinks, {on(Call::unlink, EIO, sideFile)}, failed, "remove PATH (its side file PATH.journal): input/output error", old, kept, {journal}},
    // Where there was no file, the commit is a link, which a file that came
    // meanwhile refuses: the file changed since its load. A repeated call
    // whose first one went through finds its own text there: done. Where
    // links are refused, a rename.
    {"linkAsFile_EEXIST", Start::absent, {on(Call::linkat, EEXIST, dataFile)}, fileChanged, noError, nothing, kept},
    {"linkAsFile_lost_EEXIST_network", Start::absent, {on(Call::linkat, EEXIST, dataFile).afterDoing()}, done, noError, updated, kept, {}, network},
    {"linkAsFile_EIO", Start::absent, {on(Call::linkat, EIO, dataFile)}, failed, "link PATH: input/output error", nothing, kept},
    {"linkAsFile_lost_EIO_network", Start::absent, {on(Call::linkat, EIO, dataFile).afterDoing()}, done, noError, updated, kept, {}, network},
    {"linkAsFile_EPERM", Start::absent, {on(Call::linkat, EPERM, dataFile)}, done, noError, updated, kept},
    {"linkAsFile_EPERM_rename_EIO", Start::absent, {on(Call::linkat, EPERM, dataFile), on(Call::rename, EIO, dataFile)}, failed, "rename PATH: input/output error", nothing, kept},
    // Made in place where there was none: a failure removes it.
    {"created_in_place", Start::absent, {refusing}, done, noError, updated, kept},
    {"created_in_place_write_EIO", Start::absent, {refusing, on(Call::write, EIO, dataFile)}, failed, "write PATH: input/output error", nothing, kept},
};
// clang-format on

class StoreDirectory : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(config.c_str(), 0755), 0); }

  // The content without the blanks a save may leave after the mapping.
  static std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }
  std::vector<std::string> names() const { return listDirectory(config); }
  static std::string text(std::initializer_list<const char*> names) {
    Stopwatches s;
    for (const char* n : names) setStopwatch(s, n, instantAt(1'727'450'531));
    return encodeStopwatches(s).value;
  }
  // The text with PATH replaced by the data file's path.
  std::string withPath(std::string text) const {
    for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
    return text;
  }
  // Each of calls' faults fired.
  static void expectFired(const FaultCalls& calls, size_t count) {
    FaultCalls::noteUser();
    for (size_t i = 0; i < count; ++i)
      EXPECT_GT(calls.timesFired(i), 0) << "fault " << i << " never fired; fired:\n"
                                        << calls.report();
  }

  ScratchDirectory scratch;
  const std::string dir = scratch.path;
  const std::string config = dir + "/config";
  const std::string path = config + "/.stopwatches";
  const std::string before = text({"a"});
  const std::string after = text({"a", "b"});
};

class SaveFaultTest : public StoreDirectory, public testing::WithParamInterface<SaveCase> {
 protected:
  static bool unnamedFilesIn(const std::string& d) {
    int fd = open(d.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  // The data file as the row starts from it; false where that cannot be
  // had here.
  bool prepare(Start start) {
    if (start == Start::absent) return true;
    writeFile(path, before);
    switch (start) {
      case Start::twoLinks: return link(path.c_str(), (dir + "/other").c_str()) == 0;
      case Start::foreignOwner: return geteuid() == 0 && chown(path.c_str(), 12345, 23456) == 0;
      case Start::withAttribute: return setxattr(path.c_str(), "user.kept", "1", 1, 0) == 0;
      case Start::withLeftover: writeFile(config + "/" + leftover, ""); return true;
      default: return true;
    }
  }
};

TEST_P(SaveFaultTest, EndsAsTheTableSays) {
  const SaveCase& c = GetParam();
  if (!prepare(c.start)) GTEST_SKIP() << "the start cannot be had here (root, user attributes)";
  // Only an unnamed new file is linked.
  if (std::any_of(c.faults.begin(), c.faults.end(),
                  [](const Fault& f) { return f.call == Call::linkat; }) &&
      !unnamedFilesIn(config))
    GTEST_SKIP() << "the file system of " << config << " has no unnamed files (O_TMPFILE)";
  const ino_t inode = inodeOf(path);
  StoreLock lock = lockStore(path, LockFile::create);
  ASSERT_TRUE(lock.held());
  FileStamp loaded;
  ASSERT_TRUE(loadStopwatches(path, lock, &loaded).ok());

  Result<Saved> saved;
  {
    FaultCalls calls(c.faults);
    if (c.disk == network) calls.fakeType(directory, NFS_SUPER_MAGIC);
    if (c.disk == swapping) calls.fakeType(directory, TMPFS_MAGIC);
    if (c.disk == plain) calls.fakeType(directory, OVERLAYFS_SUPER_MAGIC);
    if (c.start == Start::withLeftover)
      calls.fakeAge(config + "/" + leftover, static_cast<int>(2 * storeLockWait / nanosPerSecond));
    saved = saveStopwatches(path, lock, decodeStopwatches(after).value, &loaded);
    expectFired(calls, c.faults.size());
    // A complete side file is one synced.
    if (c.ends == unprotected || (c.ends == done && c.inode == kept && c.start != Start::absent)) {
      EXPECT_EQ(calls.succeeded(Call::fsync, sideFile) > 0, c.ends == done);
    }
  }
  EXPECT_EQ(saved.error, withPath(c.error));
  if (c.ends != failed) {
    EXPECT_EQ(saved.value, c.ends == fileChanged ? Saved::fileChanged : Saved::done);
  }
  if (c.holds == nothing) {
    EXPECT_FALSE(fileExists(path));
  } else {
    EXPECT_EQ(trimmed(readFile(path)), c.holds == old ? before : after);
    if (c.start != Start::absent) {
      EXPECT_EQ(inodeOf(path) == inode, c.inode == kept);
    }
  }
  std::vector<std::string> left = c.left;
  left.push_back(".stopwatches.lock");
  if (c.holds != nothing) left.push_back(".stopwatches");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names(), left);

  // The next load under the lock: a side file left is rolled back.
  const bool sideFileLeft = fileExists(sideFilePath(path));
  const std::string expected = sideFileLeft || c.holds == old ? before
                               : c.holds == updated           ? after
                                                              : "{}";
  Result<Stopwatches> next = loadStopwatches(path, lock);
  ASSERT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(encodeStopwatches(next.value).value, expected);
  if (c.holds != nothing) {
    EXPECT_EQ(trimmed(readFile(path)), expected);
  }
  EXPECT_FALSE(fileExists(sideFilePath(path)));
}

INSTANTIATE_TEST_SUITE_P(Steps, SaveFaultTest, testing::ValuesIn(saveCases),
                         [](const auto& test) { return std::string(test.param.what); });

// The load: the data file's calls failing, read again where that can help,
// and a side file that a cut-short save left.
enum class Side {
  none,
  belongs,  // complete, of the data file, which holds the new content
  stale,    // of another save: the data file holds neither of its contents
};

struct LoadCase {
  const char* what;
  Side side;
  bool locked;
  std::vector<Fault> faults;
  bool fires;         // false: a fault that must not fire (nothing written)
  const char* error;  // the load's error; "" when it gives a mapping
  Holds loads;        // the mapping it gives
  Holds holds;        // what the file holds after it
  bool sideFileLeft;
  const char* saveError = "";  // a save after it fails so (cannotChange)
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

// clang-format off
const LoadCase loadCases[] = {
    {"stat_EIO", Side::none, true, {on(Call::stat, EIO, dataFile)}, true, "read PATH: input/output error", old, old, false},
    {"stat_EACCES", Side::none, true, {on(Call::stat, EACCES, dataFile)}, true, "read PATH: permission denied", old, old, false},
    {"stat_ESTALE_once", Side::none, true, {on(Call::stat, ESTALE, dataFile).onCall(1)}, true, "", old, old, false},
    {"open_EIO", Side::none, true, {dataOpen(EIO, O_RDONLY)}, true, "open PATH: input/output error", old, old, false},
    {"open_EACCES", Side::none, false, {dataOpen(EACCES, O_RDONLY)}, true, "open PATH: permission denied", old, old, false},
    {"open_ENOENT_once", Side::none, true, {dataOpen(ENOENT, O_RDONLY).onCall(1)}, true, "", old, old, false},
    {"open_ESTALE_once", Side::none, true, {dataOpen(ESTALE, O_RDONLY).onCall(1)}, true, "", old, old, false},
    {"fstat_EIO", Side::none, true, {on(Call::fstat, EIO, dataFile)}, true, "read PATH: input/output error", old, old, false},
    {"fstat_ESTALE_once", Side::none, true, {on(Call::fstat, ESTALE, dataFile).onCall(1)}, true, "", old, old, false},
    {"statx_EIO", Side::none, true, {on(Call::statx, EIO, dataFile)}, true, "", old, old, false},
    {"read_EIO", Side::none, true, {on(Call::read, EIO, dataFile)}, true, "read PATH: input/output error", old, old, false},
    {"read_ESTALE_once", Side::none, true, {on(Call::read, ESTALE, dataFile).onCall(1)}, true, "", old, old, false},
    // A side file that belongs: rolled back under the lock; where the
    // rollback cannot write, the mapping before loads and a save fails.
    {"rollback_open_EROFS", Side::belongs, true, {dataOpen(EROFS, O_WRONLY)}, true, "", old, updated, true, "open PATH: read-only file system"},
    {"rollback_open_EACCES", Side::belongs, true, {dataOpen(EACCES, O_WRONLY)}, true, "", old, updated, true, "open PATH: permission denied"},
    {"rollback_open_EPERM", Side::belongs, true, {dataOpen(EPERM, O_WRONLY)}, true, "", old, updated, true, "open PATH: operation not permitted"},
    {"rollback_write_EIO", Side::belongs, true, {on(Call::write, EIO, dataFile)}, true, "", old, updated, true, "write PATH: input/output error"},
    {"rollback_fsync_EIO", Side::belongs, true, {on(Call::fsync, EIO, dataFile)}, true, "", old, old, true, "sync PATH: input/output error"},
    {"rollback_side_file_removal_EIO", Side::belongs, true, {on(Call::unlink, EIO, sideFile)}, true, "", old, old, true},
    // A view writes nothing, and shows the mapping before.
    {"view_writes_nothing", Side::belongs, false, {dataOpen(EROFS, O_WRONLY)}, false, "", old, updated, true, "lock PATH: a save cut short is to be rolled back, which needs the lock"},
    // A side file or data file that cannot be read tells nothing: the side
    // file stays, for a load that can read them.
    {"side_file_read_EIO", Side::belongs, true, {on(Call::read, EIO, sideFile)}, true, "read PATH (its side file PATH.journal): input/output error", old, updated, true},
    {"side_file_lstat_EIO", Side::belongs, true, {on(Call::lstat, EIO, sideFile)}, true, "read PATH (its side file PATH.journal): input/output error", old, updated, true},
    {"side_file_data_read_EIO_once", Side::belongs, true, {on(Call::read, EIO, dataFile).onCall(1)}, true, "read PATH: input/output error", old, updated, true},
    {"side_file_data_open_EIO_once", Side::belongs, true, {dataOpen(EIO, O_RDONLY).onCall(1)}, true, "read PATH: input/output error", old, updated, true},
    // A stale side file: the data file is the user's, and stays as it is.
    {"stale_removal_EIO", Side::stale, true, {on(Call::unlink, EIO, sideFile)}, true, "", updated, updated, true},
    {"stale_view_removes_nothing", Side::stale, false, {on(Call::unlink, EIO, sideFile)}, false, "", updated, updated, true},
};
// clang-format on

class LoadFaultTest : public StoreDirectory, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadFaultTest, EndsAsTheTableSays) {
  const LoadCase& c = GetParam();
  writeFile(path, before);
  if (c.side != Side::none) {
    // Made for the file's save, or for another's; then the file is written
    // in place as the save would.
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const bool own = c.side == Side::belongs;
    ASSERT_EQ(writeSideFile(sideFilePath(path), {st.st_dev, st.st_ino}, own ? after : "{}",
                            own ? before : "{}"),
              0);
    writeFile(path, after);
  }
  StoreLock lock = c.locked ? lockStore(path, LockFile::create) : StoreLock{};
  ASSERT_EQ(lock.held(), c.locked);
  FileStamp stamp;
  Result<Stopwatches> loaded;
  {
    FaultCalls calls(c.faults);
    loaded = loadStopwatches(path, lock, &stamp);
    if (c.fires) {
      expectFired(calls, c.faults.size());
    } else {
      EXPECT_EQ(calls.fired().size(), 0u) << calls.report();
    }
  }
  EXPECT_EQ(loaded.error, withPath(c.error));
  if (loaded.ok()) {
    EXPECT_EQ(encodeStopwatches(loaded.value).value, c.loads == old ? before : after);
  }
  EXPECT_EQ(trimmed(readFile(path)), c.holds == old ? before : after);
  EXPECT_EQ(fileExists(sideFilePath(path)), c.sideFileLeft);
  if (*c.saveError != '\0') {
    EXPECT_EQ(stamp.cannotChange, withPath(c.saveError));
    EXPECT_EQ(saveStopwatches(path, lock, decodeStopwatches(after).value, &stamp).error,
              withPath(c.saveError));
    EXPECT_EQ(trimmed(readFile(path)), c.holds == old ? before : after);
  } else {
    EXPECT_EQ(stamp.cannotChange, "");
  }
  if (!c.locked || c.side != Side::belongs) return;
  // Once the files can be read and written, the next load rolls back.
  Result<Stopwatches> next = loadStopwatches(path, lock);
  ASSERT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(encodeStopwatches(next.value).value, before);
  EXPECT_EQ(readFile(path), before);
  EXPECT_FALSE(fileExists(sideFilePath(path)));
}

INSTANTIATE_TEST_SUITE_P(Calls, LoadFaultTest, testing::ValuesIn(loadCases),
                         [](const auto& test) { return std::string(test.param.what); });

// The calls that neither a save's steps nor a load's reach, failed where
// the store makes them: taking the lock, making the directory, following
// the data file's link, telling a copy-on-write file system.
struct CallCase {
  const char* what;
  Fault fault;  // must fire
  // Makes the call under the fault, in the directory of the fixture; what
  // it ended with, in words.
  std::string (*run)(const std::string& path, FaultCalls& calls);
  const char* ends;  // PATH for the data file
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.what; }

// How the lock came out: its error, or which lock is held.
std::string lockWith(const std::string& path, Duration wait) {
  StoreLock lock = lockStore(path, LockFile::create, wait);
  if (!lock.error.empty()) return lock.error;
  if (lock.busy) return "busy";
  if (lock.turn.held()) return "the turn is the lock";
  return lock.fd.isOpen() ? "flock" : "no lock";
}
std::string lockWaiting(const std::string& path, FaultCalls& /*calls*/) {
  return lockWith(path, storeLockWait);
}
std::string lockNotWaiting(const std::string& path, FaultCalls& /*calls*/) {
  return lockWith(path, 0);
}

std::string makeDirectory(const std::string& path, FaultCalls& /*calls*/) {
  Result<> made = makeDirectories(path + ".d/sub");
  return made.ok() ? "made" : made.error;
}

// A load through a symbolic link at the data file's path.
std::string loadThroughLink(const std::string& path, FaultCalls& /*calls*/) {
  Result<Stopwatches> loaded = loadStopwatches(path, StoreLock{});
  return loaded.ok() ? "loaded" : loaded.error;
}

// An in-place save (a second link) on a file system taken for btrfs.
std::string saveOnCopyOnWrite(const std::string& path, FaultCalls& calls) {
  calls.fakeType(dataFile, BTRFS_SUPER_MAGIC);
  StoreLock lock = lockStore(path, LockFile::create);
  Result<Saved> saved = saveStopwatches(path, lock, Stopwatches{});
  return saved.ok() ? "saved" : saved.error;
}

// clang-format off
const CallCase callCases[] = {
    {"flock_EIO", on(Call::flock, EIO, "*.lock"), lockWaiting, "lock PATH: input/output error"},
    {"flock_ENOLCK", on(Call::flock, ENOLCK, "*.lock"), lockWaiting, "the turn is the lock"},
    {"flock_ENOLCK_not_waiting", on(Call::flock, ENOLCK, "*.lock"), lockNotWaiting, "busy"},
    // The mark tells waiters that the lock changed hands; without it they
    // wait longer, and the lock is held all the same.
    {"futimens_EIO", on(Call::futimens, EIO, "*.lock"), lockWaiting, "flock"},
    {"mkdir_EACCES", on(Call::mkdir, EACCES, "*.d"), makeDirectory, "mkdir PATH.d: permission denied"},
    {"readlink_EIO", on(Call::readlink, EIO, dataFile), loadThroughLink, "open PATH: input/output error"},
    // The file system's kind, or its free space, unknown: the room reserved
    // is taken to be enough.
    {"fstatfs_EIO", on(Call::fstatfs, EIO, dataFile), saveOnCopyOnWrite, "saved"},
    {"fstatvfs_EIO", on(Call::fstatvfs, EIO, dataFile), saveOnCopyOnWrite, "saved"},
};
// clang-format on

class CallFaultTest : public StoreDirectory, public testing::WithParamInterface<CallCase> {};

TEST_P(CallFaultTest, EndsAsTheStoreSays) {
  const CallCase& c = GetParam();
  writeFile(path, before);
  ASSERT_EQ(link(path.c_str(), (dir + "/other").c_str()), 0);
  if (c.run == loadThroughLink) {
    ASSERT_EQ(rename(path.c_str(), (config + "/target").c_str()), 0);
    ASSERT_EQ(symlink("target", path.c_str()), 0);
  }
  FaultCalls calls({c.fault});
  EXPECT_EQ(c.run(path, calls), withPath(c.ends));
  expectFired(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallFaultTest, testing::ValuesIn(callCases),
                         [](const auto& test) { return std::string(test.param.what); });

// On a copy-on-write file system an overwrite needs new blocks: the free
// space must hold the whole content and a margin, or the save fails with
// the file as it was.
TEST_F(StoreDirectory, CopyOnWriteSaveNeedsRoomForTheWholeContent) {
  writeFile(path, before);
  ASSERT_EQ(link(path.c_str(), (dir + "/other").c_str()), 0);
  StoreLock lock = lockStore(path, LockFile::create);
  FaultCalls calls({});
  calls.fakeType(dataFile, BTRFS_SUPER_MAGIC);
  static unsigned long blocksFree;
  ReplacedCall<&SystemCalls::fstatvfs> room([](int fd, struct statvfs* vfs) {
    const int rc = realSystemCalls.fstatvfs(fd, vfs);
    vfs->f_frsize = 4096;
    vfs->f_bavail = blocksFree;
    return rc;
  });
  blocksFree = 256;  // 1 MiB: no room for the margin and the content
  EXPECT_EQ(saveStopwatches(path, lock, decodeStopwatches(after).value).error,
            withPath("allocate PATH: no space left on device"));
  EXPECT_EQ(trimmed(readFile(path)), before);
  blocksFree = 257;
  EXPECT_TRUE(saveStopwatches(path, lock, decodeStopwatches(after).value).ok());
  EXPECT_EQ(trimmed(readFile(path)), after);
}

// On NFS the lock is asked for again without blocking while another holds
// it: the tries that find it held go by, and the lock is had. A blocked
// wait there would take the second refusal for an error.
TEST_F(StoreDirectory, LockOnNfsIsAskedForAgain) {
  const Fault held = on(Call::flock, EWOULDBLOCK, "*/config/.stopwatches.lock");
  FaultCalls calls({held.onCall(1), held.onCall(2), held.onCall(3)});
  calls.fakeType("*/config/.stopwatches.lock", NFS_SUPER_MAGIC);
  StoreLock lock = lockStore(path, LockFile::create);
  expectFired(calls, 3);
  EXPECT_EQ(lock.error, "");
  EXPECT_TRUE(lock.fd.isOpen());
}

// Another program (a sync engine) renames its own file over the data file
// between a save's check and its commit. The swap brings back that file,
// which is not the one loaded: it goes back into the name, and the change
// is made again on it. Should the swap back fail, the save says where that
// file is kept.
struct SwapCase {
  const char* what;
  bool swapBackFails;
  const char* error;  // the change's; NEW for the name the other file is kept under
  const char* holds;  // the data file's names at the end
};

// The names of a mapping, as gtest prints them.
std::string namesIn(const Stopwatches& s) {
  std::vector<std::string> out;
  for (const Stopwatch& w : s) out.push_back(w.name);
  return testing::PrintToString(out);
}

class SwapTest : public StoreDirectory, public testing::WithParamInterface<SwapCase> {};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.what; }

const SwapCase swapCases[] = {
    {"swapped_back_and_changed_again", false, "", R"({ "a", "b", "theirs" })"},
    {"swap_back_fails", true,
     "rename PATH: input/output error; PATH holds the new content, and the file another program "
     "put in its place just before is kept as NEW",
     R"({ "a", "b" })"},
};

TEST_P(SwapTest, AnotherProgramsReplaceBeforeTheCommitIsKept) {
  const SwapCase& c = GetParam();
  writeFile(path, before);
  static std::string theirs, data;
  static int swaps;
  static bool failBack;
  static std::string kept;  // the fresh name the first swap was given
  theirs = config + "/.theirs";
  data = path;
  swaps = 0;
  failBack = c.swapBackFails;
  kept.clear();
  FaultCalls calls({});
  calls.fakeType(directory, TMPFS_MAGIC);
  ReplacedCall<&SystemCalls::renameat2> engine(
      [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        if (++swaps == 1) {
          // The engine's replace: its file, of the other machine's change,
          // renamed over the data file just before this save's swap.
          writeFile(theirs, text({"a", "theirs"}));
          if (rename(theirs.c_str(), data.c_str()) != 0) return -1;
          kept = from;
        } else if (swaps == 2 && failBack) {
          errno = EIO;
          return -1;
        }
        return realSystemCalls.renameat2(fromDir, from, toDir, to, flags);
      });
  const Store store = realStore(Location{path, std::nullopt});
  ChangeEnd end = changeStopwatches(store, LockFile::create, [](Stopwatches& s) {
    setStopwatch(s, "b", instantAt(1'727'450'531));
    return true;
  });
  EXPECT_GE(swaps, 2);
  std::string error = c.error;
  if (size_t at = error.find("NEW"); at != std::string::npos) error.replace(at, 3, kept);
  EXPECT_EQ(end.error, withPath(error));
  EXPECT_EQ(namesIn(decodeFile(path)), c.holds);
  if (c.swapBackFails) {
    EXPECT_EQ(namesIn(decodeFile(kept)), R"({ "a", "theirs" })");
  } else {
    EXPECT_EQ(end.kind, ChangeEnd::Kind::saved);
    EXPECT_EQ(names(), dataFileAndLock());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwapTest, testing::ValuesIn(swapCases),
                         [](const auto& test) { return std::string(test.param.what); });

// A data file that a sync engine or a checkout replaces by a removal and
// then a rename leaves its name empty for a moment: where a lock file was
// there before the command, the load looks again and finds the file. A
// lock file this command made says no save was here, and the absence is
// answered at once.
TEST_F(StoreDirectory, AbsentFileBesideALockFileIsLookedForAgain) {
  writeFile(path, before);
  for (const bool lockFileBefore : {true, false}) {
    SCOPED_TRACE(lockFileBefore ? "a lock file before" : "a lock file made now");
    (void)unlink(lockPath(path).c_str());
    if (lockFileBefore) (void)lockStore(path, LockFile::create);
    StoreLock lock = lockStore(path, LockFile::create);
    ASSERT_TRUE(lock.held());
    FaultCalls calls({on(Call::stat, ENOENT, dataFile).onCall(1)});
    FileStamp stamp;
    Result<Stopwatches> loaded = loadStopwatches(path, lock, &stamp);
    expectFired(calls, 1);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(encodeStopwatches(loaded.value).value, lockFileBefore ? before : "{}");
    EXPECT_EQ(stamp.exists, lockFileBefore);
  }
}

// Every call of the store's table is failed by some row above, so that a
// call added to the list comes with the rows that show what its failure
// does.
TEST(SystemCallRows, EveryCallIsFailed) {
  std::vector<bool> failed(callCount);
  const auto note = [&](const Fault& f) { failed[static_cast<size_t>(f.call)] = true; };
  for (const SaveCase& c : saveCases) std::for_each(c.faults.begin(), c.faults.end(), note);
  for (const LoadCase& c : loadCases) std::for_each(c.faults.begin(), c.faults.end(), note);
  for (const CallCase& c : callCases) note(c.fault);
  for (size_t i = 0; i < callCount; ++i)
    EXPECT_TRUE(failed[i]) << "no row fails " << nameOf(allCalls[i]);
}

}  // namespace
