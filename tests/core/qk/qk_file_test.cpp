/*
 * Tests the QK file and filesystem-object wrappers against the kernel and coreutils, using real
 * files under the fixture's temporary directory. Each test opens, reads, writes, locks or stats
 * files, then checks two things: the context's pending error, read with take_error(), and the
 * result on disk, read with read_file(), sh() or fstat. The wrappers report failure only by
 * setting an error on ctx, so every call of interest is followed by take_error(), which also
 * clears it for the next check. Refused system calls carry the errno as code, and for opens the
 * pathname as message; argument checks use code 2 and name the failed condition.
 */
#include "qk/qk_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "file_fixture.h"
#include "qk/qk_fsobj.h"
#include "qk/qk_malloc.h"

namespace {

using File = FileTest;

// Each refused flag combination is tried on an existing and on a missing path. The refusal has to
// come before any open, so the existing file keeps its content and the missing one is never
// created.
TEST_F(File, RefusedFlagsTouchNothing) {
  // TRUNC is refused together with read-only access or CREATE_NEW. The other cases here have no
  // access mode, two access modes, no disposition or two dispositions, and they fail a check whose
  // condition is the constant QK_FALSE.
  const std::string kTrunc = "2:flags_qk is invalid: !(flags_qk & QK_FILE_TRUNC) is false.";
  const std::string kOther = "2:flags_qk is invalid: QK_FALSE is false.";
  struct {
    QK_uint32 flags;
    std::string expected;
  } cases[] = {
      {QK_FILE_RDONLY | QK_FILE_OPEN_OR_CREATE | QK_FILE_TRUNC, kTrunc},
      {QK_FILE_WRONLY | QK_FILE_CREATE_NEW | QK_FILE_TRUNC, kTrunc},
      {QK_FILE_OPEN_OR_CREATE, kOther},
      {QK_FILE_RDONLY | QK_FILE_WRONLY | QK_FILE_OPEN_OR_CREATE, kOther},
      {QK_FILE_WRONLY, kOther},
      {QK_FILE_WRONLY | QK_FILE_OPEN_EXISTING | QK_FILE_CREATE_NEW, kOther},
  };
  write_file(path("existing"), "keep");
  for (const auto &c : cases) {
    for (const char *name : {"existing", "new"}) {
      QK_file *pFile = nullptr;
      QK_file__open(ctx, path(name).c_str(), c.flags, 0644, &pFile);
      // On failure the flags are printed in hex so the failing case can be identified.
      EXPECT_EQ(take_error(), c.expected) << std::hex << c.flags;
      EXPECT_EQ(pFile, nullptr);
    }
  }
  EXPECT_EQ(read_file(path("existing")), "keep");
  EXPECT_EQ(sh("test -e '" + path("new") + "' && echo yes || echo no"), "no");
  // A null result pointer is refused as an argument error before the path is used.
  QK_file__open(ctx, path("x").c_str(), QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING, 0644, nullptr);
  EXPECT_EQ(take_error(), "2:ppResult is null");
}

// Compares each disposition with what coreutils reports: the errno of each refused open, and the
// byte count from stat -c %s after each accepted one.
TEST_F(File, DispositionsAgainstCoreutils) {
  QK_file *pFile = nullptr;
  // The path goes into the message unchanged, percent signs included.
  std::string existing = path("a%sb"), created = path("created"), ro = path("readonly");
  write_file(existing, "0123456789");

  QK_file__open(ctx, existing.c_str(), QK_FILE_WRONLY | QK_FILE_CREATE_NEW, 0644, &pFile);
  EXPECT_EQ(take_error(), std::to_string(EEXIST) + ":" + existing);
  QK_file__open(ctx, created.c_str(), QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING, 0644, &pFile);
  EXPECT_EQ(take_error(), std::to_string(ENOENT) + ":" + created);
  // The fixture's directory must fail with EISDIR even for read-only access, so a directory never
  // comes back as an open file.
  QK_file__open(ctx, dir.c_str(), QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING, 0644, &pFile);
  EXPECT_EQ(take_error(), std::to_string(EISDIR) + ":" + dir);
  EXPECT_EQ(pFile, nullptr);

  // Open-or-create keeps content; with TRUNC (existing or not) the file ends empty.
  QK_file__open(ctx, existing.c_str(), QK_FILE_RDWR | QK_FILE_OPEN_OR_CREATE, 0644, &pFile);
  EXPECT_EQ(take_error(), "ok");
  QK_file__close(ctx, &pFile);
  // 10 is the length of "0123456789", so OPEN_OR_CREATE without TRUNC left the existing content in
  // place.
  EXPECT_EQ(sh("stat -c %s '" + existing + "'"), "10");
  QK_file__open(ctx, existing.c_str(), QK_FILE_WRONLY | QK_FILE_OPEN_EXISTING | QK_FILE_TRUNC, 0644, &pFile);
  EXPECT_EQ(take_error(), "ok");
  QK_file__close(ctx, &pFile);
  EXPECT_EQ(sh("stat -c %s '" + existing + "'"), "0");
  QK_file__open(ctx, created.c_str(), QK_FILE_WRONLY | QK_FILE_OPEN_OR_CREATE | QK_FILE_TRUNC, 0644, &pFile);
  EXPECT_EQ(take_error(), "ok");
  QK_file__close(ctx, &pFile);
  EXPECT_EQ(sh("stat -c %s '" + created + "'"), "0");

  // Without the owner-write bit the file is created read-only.
  QK_file__open(ctx, ro.c_str(), QK_FILE_WRONLY | QK_FILE_CREATE_NEW, 0444, &pFile);
  // The 0444 mode sets only the new file's permission bits. The descriptor from the creating open
  // keeps its write access, so this write succeeds.
  QK_file__write__sz(ctx, pFile, "still writable through this handle");
  QK_file__close(ctx, &pFile);
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(sh("stat -c %a '" + ro + "'"), "444");
  EXPECT_EQ(read_file(ro), "still writable through this handle");
}

// Walks one 5-byte file through full, short and empty reads. A short read is an error (code 30)
// only when no count pointer is given, and a read that returns nothing gives code 29.
TEST_F(File, ReadCountsAndEndOfFile) {
  QK_file *pFile = nullptr;
  char buf[16] = {};
  // got starts at 99 so that an output left unset would show.
  QK_uint32 got = 99;
  write_file(path("f"), "hello");
  QK_file__open(ctx, path("f").c_str(), QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING, 0644, &pFile);
  ASSERT_EQ(take_error(), "ok");

  QK_file__read(ctx, pFile, 3, buf, nullptr);
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(std::string(buf, 3), "hel");
  QK_file__read(ctx, pFile, 5, buf, nullptr);  // only 2 left and no count pointer
  EXPECT_EQ(take_error(), "30:");
  QK_file__seek(ctx, pFile, 3);
  QK_file__read(ctx, pFile, 5, buf, &got);  // the same short read with a count pointer
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  // The position is now 5, the end of the 5-byte file, so this read returns nothing.
  QK_file__read(ctx, pFile, 5, buf, &got);
  EXPECT_EQ(take_error(), "29:");
  QK_file__seek(ctx, pFile, 0);
  QK_file__read(ctx, pFile, 0, buf, &got);  // nothing read is End of File, even when nothing was asked
  EXPECT_EQ(take_error(), "29:");
  QK_file__seek(ctx, pFile, 1);
  QK_file__read(ctx, pFile, 4, buf, nullptr);
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(std::string(buf, 4), "ello");

  // 0x80000000 is one past the largest accepted count, 0x7fffffff. Read and write both refuse it
  // as an argument error before the descriptor is used.
  QK_file__read(ctx, pFile, 0x80000000u, buf, &got);
  EXPECT_EQ(take_error(), "2:\"iNumBytesWanted\" is invalid: iNumBytesWanted <= 0x7fffffff is false.");
  QK_file__write(ctx, pFile, 0x80000000u, buf, &got);
  EXPECT_EQ(take_error(), "2:\"iNumBytes\" is invalid: iNumBytes <= 0x7fffffff is false.");
  QK_file__write(ctx, pFile, 1, "x", nullptr);  // opened read-only
  // The kernel's EBADF comes through unchanged, with an empty message.
  EXPECT_EQ(take_error(), std::to_string(EBADF) + ":");
  QK_file__close(ctx, &pFile);

  // A record whose fd is -1 counts as closed. Read, write and seek each check this before using
  // the descriptor.
  QK_file closed = {-1};
  QK_file__read(ctx, &closed, 1, buf, &got);
  EXPECT_EQ(take_error(), "2:pFile is invalid: !MY_IS_CLOSED(pFile) is false.");
  QK_file__write(ctx, &closed, 1, buf, &got);
  EXPECT_EQ(take_error(), "2:pFile is invalid: !MY_IS_CLOSED(pFile) is false.");
  QK_file__seek(ctx, &closed, 0);
  EXPECT_EQ(take_error(), "2:pFile is invalid: !MY_IS_CLOSED(pFile) is false.");
  QK_file__read(ctx, nullptr, 1, buf, &got);
  EXPECT_EQ(take_error(), "2:pFile is null");
}

// A write that stores fewer bytes than asked is reported as an error.
TEST_F(File, ShortWritesAreErrors) {
  // A full disk: every write fails, with or without a count pointer.
  QK_file *pFile = nullptr;
  QK_uint32 written = 99;
  // /dev/full accepts the open but fails every write with ENOSPC.
  QK_file__open(ctx, "/dev/full", QK_FILE_WRONLY | QK_FILE_OPEN_EXISTING, 0644, &pFile);
  ASSERT_EQ(take_error(), "ok");
  QK_file__write(ctx, pFile, 5, "hello", &written);
  EXPECT_EQ(take_error(), std::to_string(ENOSPC) + ":");
  QK_file__write__sz(ctx, pFile, "hello");
  EXPECT_EQ(take_error(), std::to_string(ENOSPC) + ":");
  QK_file__close(ctx, &pFile);

  // A file-size limit lets part of a write through and then refuses the rest.
  std::string p = path("limited");
  // in_child runs the lambda in a separate process, so the lowered limit and the ignored signal do
  // not stay on the test process. code is the lambda's result.
  int code = in_child([&] {
    QK_context *child = nullptr;
    QK_file *f = nullptr;
    // With a 1000-byte file-size limit, the 5000-byte write stores 1000 bytes before the kernel
    // refuses more. The wrapper must then report EFBIG while count still says 1000.
    struct rlimit lim = {1000, 1000};
    QK_uint32 count = 0;
    QK_error err = QK_OK;
    std::string data(5000, 'x');
    // Ignoring SIGXFSZ makes the kernel return EFBIG instead of killing the child when the limit
    // is passed.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
    QK_context__alloc(&child);
    QK_file__open(child, p.c_str(), QK_FILE_WRONLY | QK_FILE_CREATE_NEW, 0644, &f);
    QK_file__write(child, f, (QK_uint32)data.size(), data.data(), &count);
    QK_context__get_error(child, &err);
    QK_file__close(child, &f);
    // The child exits 0 only if both the error and the partial count match.
    return err == QK_ERROR_FROM_ERRNO(EFBIG) && count == 1000 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sh("stat -c %s '" + p + "'"), "1000");
}

// Even when the system close fails, QK_file__close reports the errno and still frees the record
// and nulls the caller's pointer.
TEST_F(File, FailedCloseStillReleasesTheRecord) {
  QK_file *pFile = nullptr;
  QK_file__open(ctx, path("c").c_str(), QK_FILE_WRONLY | QK_FILE_CREATE_NEW, 0644, &pFile);
  ASSERT_EQ(take_error(), "ok");
  close(pFile->fd);  // the system close will now fail
  QK_file__close(ctx, &pFile);
  EXPECT_EQ(take_error(), std::to_string(EBADF) + ":");
  EXPECT_EQ(pFile, nullptr);  // freed (the sanitizer build checks for a leak)
  // Closing a nulled pointer, or passing no pointer at all, does nothing and sets no error.
  QK_file__close(ctx, &pFile);
  QK_file__close(ctx, nullptr);
  EXPECT_EQ(take_error(), "ok");
}

TEST_F(File, LockKeepsOtherLockersOut) {
  QK_file *pHolder = nullptr, *pOther = nullptr, *pReader1 = nullptr, *pReader2 = nullptr;
  std::string p = path("locked");
  write_file(p, "content");
  // The holder opens read-write with QK_FILE_LOCK. While it holds the file, a second locker is
  // refused with code 74 whatever its access mode.
  QK_file__open(ctx, p.c_str(), QK_FILE_RDWR | QK_FILE_OPEN_EXISTING | QK_FILE_LOCK, 0644, &pHolder);
  ASSERT_EQ(take_error(), "ok");
  // This refused open also asks for TRUNC. Because the file must keep its content, the lock has to
  // be taken before any truncation.
  QK_file__open(ctx, p.c_str(), QK_FILE_WRONLY | QK_FILE_OPEN_OR_CREATE | QK_FILE_TRUNC | QK_FILE_LOCK, 0644,
                &pOther);
  EXPECT_EQ(take_error(), "74:" + p);
  EXPECT_EQ(pOther, nullptr);
  EXPECT_EQ(read_file(p), "content");  // the refused open truncated nothing
  QK_file__open(ctx, p.c_str(), QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING | QK_FILE_LOCK, 0644, &pOther);
  EXPECT_EQ(take_error(), "74:" + p);
  QK_file__close(ctx, &pHolder);

  // Readers share; a writer waits for both.
  QK_file__open(ctx, p.c_str(), QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING | QK_FILE_LOCK, 0644, &pReader1);
  QK_file__open(ctx, p.c_str(), QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING | QK_FILE_LOCK, 0644, &pReader2);
  EXPECT_EQ(take_error(), "ok");
  // Waiting here means refusal: while any reader holds the lock, a writer's open fails at once
  // with code 74 instead of blocking.
  QK_file__open(ctx, p.c_str(), QK_FILE_WRONLY | QK_FILE_OPEN_EXISTING | QK_FILE_LOCK, 0644, &pOther);
  EXPECT_EQ(take_error(), "74:" + p);
  QK_file__close(ctx, &pReader1);
  QK_file__close(ctx, &pReader2);
  // Once both readers are closed the write lock is granted, and TRUNC empties the file.
  QK_file__open(ctx, p.c_str(), QK_FILE_WRONLY | QK_FILE_OPEN_EXISTING | QK_FILE_TRUNC | QK_FILE_LOCK, 0644, &pOther);
  EXPECT_EQ(take_error(), "ok");
  QK_file__close(ctx, &pOther);
  EXPECT_EQ(read_file(p), "");
}

// A lock file is held by one taker at a time; the next gets it once the holder lets go, and
// the file exists only while held.
TEST_F(File, LockFilesAreHeldOneAtATimeAndLeaveNothing) {
  QK_file *pHolder = nullptr;
  std::string p = path("space.lock");
  // The main thread takes the lock first, so all three waiters start out blocked in acquire.
  QK_file__acquire_lock_file(ctx, p.c_str(), &pHolder);
  ASSERT_EQ(take_error(), "ok");
  // holders counts the threads inside the lock, and most records the highest count seen. Any value
  // above 1 would mean two takers held the lock at once.
  std::atomic<int> holders{1}, most{1};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back([&] {
      QK_context *c2 = nullptr;
      QK_file *pLock = nullptr;
      QK_context__alloc(&c2);
      QK_file__acquire_lock_file(c2, p.c_str(), &pLock);
      int now = ++holders;
      // Lock-free maximum: if compare_exchange_weak fails, it reloads seen with the current value,
      // and the loop retries until most is at least now.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Holding for 20 ms gives another waiter time to get in if the lock failed to exclude it.
      usleep(20000);
      --holders;
      QK_file__release_lock_file(c2, p.c_str(), &pLock);
      EXPECT_FALSE(QK_context__has_error(c2));
      QK_context__free(c2);
    });
  // After 100 ms with the lock still held, holders must still be 1, because no waiter may have got
  // through.
  usleep(100000);
  EXPECT_EQ(holders, 1);
  // The decrement comes before the release so the next taker counts up from zero.
  --holders;
  QK_file__release_lock_file(ctx, p.c_str(), &pHolder);
  EXPECT_EQ(take_error(), "ok");
  for (auto &t : waiters) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(pHolder, nullptr);
  // After the last release no lock file remains on disk.
  EXPECT_FALSE(std::filesystem::exists(p));
}

// Space allocated ahead is held by the file without changing its length, and given back.
TEST_F(File, AllocateAheadHoldsSpaceUntilReleased) {
  QK_file *pFile = nullptr;
  struct stat st;
  int bAllocated = 0;
  QK_file__open(ctx, path("ahead").c_str(), QK_FILE_WRONLY | QK_FILE_CREATE_NEW, 0644, &pFile);
  QK_file__write__sz(ctx, pFile, "head");
  // 8 << 20 is 8 MiB. bAllocated reports whether the file system reserved anything.
  QK_file__allocate_ahead(ctx, pFile, 8 << 20, &bAllocated);
  ASSERT_EQ(take_error(), "ok");
  if (!bAllocated) GTEST_SKIP() << "this file system allocates nothing ahead";
  ASSERT_EQ(fstat(pFile->fd, &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // st_blocks counts 512-byte units, so the reservation shows up here while st_size stays at the 4
  // bytes written.
  EXPECT_GE((QK_uint64)st.st_blocks * 512, (QK_uint64)8 << 20);
  QK_file__release_ahead(ctx, pFile);
  ASSERT_EQ(take_error(), "ok");
  ASSERT_EQ(fstat(pFile->fd, &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // After release, fewer than 1 MiB of blocks remain, far below the 8 MiB that were held.
  EXPECT_LT((QK_uint64)st.st_blocks * 512, (QK_uint64)1 << 20);
  QK_file__close(ctx, &pFile);
  EXPECT_EQ(read_file(path("ahead")), "head");
}

using FsObj = FileTest;

// Each path is checked three ways: exists() against test -e, length() against stat -c %s, and the
// type and permission bits that exists() reports.
TEST_F(FsObj, ExistsAndLengthAgainstCoreutils) {
  write_file(path("file"), std::string(12345, 'z'));
  write_file(path("empty"), "");
  // The directory and the FIFO both exist but have no length for length() to report.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  struct {
    std::string p;
    int exists;
    QK_uint32 type;
    std::string length;  // "ok" size or the error of length()
  } cases[] = {
      {path("file"), 1, QK_FSOBJ_TYPE_FILE, "12345"},
      {path("empty"), 1, QK_FSOBJ_TYPE_FILE, "0"},
      {path("sub"), 1, QK_FSOBJ_TYPE_DIRECTORY, "11:Calling length() on '" + path("sub") + "'"},
      {path("fifo"), 1, QK_FSOBJ_TYPE_OTHER, "11:Calling length() on '" + path("fifo") + "'"},
      {"/dev/null", 1, QK_FSOBJ_TYPE_OTHER, "11:Calling length() on '/dev/null'"},
      {path("missing"), 0, 0, std::to_string(ENOENT) + ":Calling stat() on '" + path("missing") + "'"},
      {path("missing/child"), 0, 0, std::to_string(ENOENT) + ":Calling stat() on '" + path("missing/child") + "'"},
      // A path below a regular file is ENOTDIR; it too means "not there".
      {path("file/child"), 0, 0, std::to_string(ENOTDIR) + ":Calling stat() on '" + path("file/child") + "'"},
  };
  for (const auto &c : cases) {
    // exists at -1 and type at 99 make an output left unset visible.
    int exists = -1;
    QK_uint32 type = 99, perms = 0;
    QK_fsobj__exists(ctx, c.p.c_str(), &exists, &type, &perms);
    EXPECT_EQ(take_error(), "ok") << c.p;
    EXPECT_EQ(exists, c.exists) << c.p;
    EXPECT_EQ(std::to_string(exists), sh("test -e '" + c.p + "' && echo 1 || echo 0")) << c.p;
    if (exists) {
      EXPECT_EQ(type, c.type) << c.p;
      EXPECT_EQ(perms, 0666u) << c.p;
    }

    QK_uint64 length = 99;
    type = 99;
    QK_fsobj__length(ctx, c.p.c_str(), &length, &type);
    std::string result = take_error();
    // length() succeeds only for regular files. Directories and other objects give code 11, and a
    // missing path gives the errno from stat.
    if (result == "ok") {
      EXPECT_EQ(std::to_string(length), c.length) << c.p;
      EXPECT_EQ(std::to_string(length), sh("stat -c %s '" + c.p + "'")) << c.p;
      EXPECT_EQ(type, QK_FSOBJ_TYPE_FILE);
    } else {
      EXPECT_EQ(result, c.length) << c.p;
    }
  }

  QK_fsobj_stat st = {};
  // The file is switched to 0444 so that stat's perms must reflect the change.
  chmod(path("file").c_str(), 0444);
  QK_fsobj__stat(ctx, path("file").c_str(), &st);
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(st.perms, 0444u);
  EXPECT_EQ(st.size, 12345u);
  QK_fsobj__stat(ctx, nullptr, &st);
  EXPECT_EQ(take_error(), "2:pPathname is null");
  QK_fsobj__stat(ctx, "/", nullptr);
  EXPECT_EQ(take_error(), "2:pFsObjStat is null");
  // The internal stat checks its own argument name, so its null message differs from the public
  // call's.
  QK_fsobj__stat__internal(ctx, "/", nullptr);
  EXPECT_EQ(take_error(), "2:pFsStat is null");
  QK_fsobj__exists(ctx, "/", nullptr, nullptr, nullptr);
  EXPECT_EQ(take_error(), "2:pResult is null");
  QK_fsobj__length(ctx, "/", nullptr, nullptr);
  EXPECT_EQ(take_error(), "2:piResult is null");
}

// The second removal of the same path reports ENOENT, and a directory is refused with EISDIR
// instead of being removed.
TEST_F(FsObj, RemoveFile) {
  write_file(path("gone"), "x");
  QK_fsobj__remove_file(ctx, path("gone").c_str());
  EXPECT_EQ(take_error(), "ok");
  EXPECT_EQ(sh("test -e '" + path("gone") + "' && echo yes || echo no"), "no");
  QK_fsobj__remove_file(ctx, path("gone").c_str());
  EXPECT_EQ(take_error(), std::to_string(ENOENT) + ":Calling DeleteFile() on '" + path("gone") + "'");
  QK_fsobj__remove_file(ctx, dir.c_str());
  EXPECT_EQ(take_error(), std::to_string(EISDIR) + ":Calling DeleteFile() on '" + dir + "'");
}

// append joins with "/" unless dir already ends in one: "dir/" gives "dir/t1", not "dir//t1". An
// empty or null dir fails an index check instead.
TEST_F(FsObj, PathnameAppend) {
  struct {
    const char *dir;
    std::string expected;
  } cases[] = {
      {"C:\\temp", "C:\\temp/t1"},  // only "/" counts as a separator
      {"dir/", "dir/t1"},
      {"/", "/t1"},
      {"", "2:ndx is invalid: (ndx < pThis->m_uiSizeInUse) is false."},
      {nullptr, "2:ndx is invalid: (ndx < pThis->m_uiSizeInUse) is false."},
  };
  for (const auto &c : cases) {
    char *result = nullptr;
    QK_pathname__append(ctx, &result, c.dir, "t1");
    std::string outcome = take_error();
    // On failure result stays null, so the error text is compared in its place.
    EXPECT_EQ(result ? std::string(result) : outcome, c.expected);
    if (result) {
      EXPECT_EQ(outcome, "ok");
    }
    // QK_free is called for every case, including those where result is null.
    QK_free(ctx, result);
  }
}

}  // namespace
