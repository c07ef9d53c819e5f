/* The pushed body inflated into the work package, within bounds the server sets and in space
 * of the temporary directory reserved for it. */
#include <errno.h>
#include <string.h>
#include <zlib.h>

#include "qk/qk_file.h"
#include "qk/qk_fsobj.h"
#include "qk/qk_malloc.h"
#include "qk/qk_misc_utils.h"
#include "server/tav_respond_push.h"

/* A package is a SQLite file whose first 100 bytes state its size: page size times page
 * count, valid when the change counter matches the version-valid-for number, as every SQLite
 * since 3.7.0 writes them. The stated size narrows the site's largest package, never widens
 * it; an upload whose first bytes are no SQLite file stops there. Checked as the upload
 * inflates, so a bomb writes no more than its bound. */
#define PUSH_HEADER_BYTES 100
/* Space of the temporary directory's file system that no upload may take. */
#define PUSH_DISK_RESERVE (((QK_uint64)64) << 20)
/* The lock file held while an upload's space is counted and reserved, by every host using the
 * directory; it exists only while held. */
static const char SPACE_LOCK_NAME[] = "tavrin-space.lock";
static const char SQLITE_MAGIC[16] = "SQLite format 3";
static const char TEXT_NOT_A_PACKAGE[] = "The pushed package is not a package file (no SQLite header): refused.";
static const char TEXT_INFLATE_LIMIT[] = "The pushed package inflates beyond %llu bytes, %s: refused.";
static const char TEXT_BOUND_HEADER[] = "the size its SQLite header states";
static const char TEXT_BOUND_MAX[] =
    "the largest package the site takes (max_package_size, in the tavrin/settings section of the site's "
    "web.config)";
static const char TEXT_TOO_LARGE[] =
    "The pushed package is %llu bytes, as its SQLite header states, larger than the largest package the site "
    "takes: %llu bytes (max_package_size, in the tavrin/settings section of the site's web.config): refused.";
static const char TEXT_FILE_FORMAT[] =
    "The pushed package's SQLite header gives the file format versions %u (write) and %u (read), beyond the 2 "
    "this server reads and writes: refused.";
static const char TEXT_NOT_ZLIB[] = "The pushed body is not one whole zlib stream: refused.";
static const char TEXT_NO_ROOM[] =
    "The temporary directory has no room for the pushed package (%llu bytes, with %llu bytes kept free): try "
    "again later.";

static QK_uint32 big_endian32(const QK_uint8 *p) {
  return ((QK_uint32)p[0] << 24) | ((QK_uint32)p[1] << 16) | ((QK_uint32)p[2] << 8) | (QK_uint32)p[3];
}

/* The size a SQLite header states, or 0 when it states none it stands by. */
static QK_uint64 declared_package_size(const QK_uint8 *pHeader) {
  QK_uint32 pageSize = ((QK_uint32)pHeader[16] << 8) | pHeader[17];
  QK_uint32 pages = big_endian32(pHeader + 28);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return 0;
  if (pages == 0 || big_endian32(pHeader + 24) != big_endian32(pHeader + 92)) return 0;
  return (QK_uint64)pageSize * pages;
}

/* The first bytes of the inflated upload, already in pszPath. */
static void read_package_header(QK_context *ctx, const char *pszPath, QK_uint8 *pHeader) {
  QK_file *pFile = NULL;
  QK_TRY(ctx, QK_file__open(ctx, pszPath, QK_FILE_RDONLY | QK_FILE_OPEN_EXISTING, 0644, &pFile));
  QK_TRY(ctx, QK_file__read(ctx, pFile, PUSH_HEADER_BYTES, pHeader, NULL));
  QK_TRY(ctx, QK_file__close(ctx, &pFile));
done:
  QK_RELEASE(ctx, QK_file__close(ctx, &pFile));
}

/* A body that is no whole zlib stream (damaged, cut short, or with bytes after its end) is the
 * client's fault; other failures of inflating it stay the server's. */
static void refuse_broken_stream(QK_context *ctx) {
  if (QK_context__error_equals(ctx, QK_ERR_EOF) || QK_context__error_equals(ctx, QK_ERR_INCOMPLETE_WRITE) ||
      QK_context__error_equals(ctx, QK_ERROR_MAKE(QK_ERR_DOMAIN_ZLIB, Z_DATA_ERROR)) ||
      QK_context__error_equals(ctx, QK_ERROR_MAKE(QK_ERR_DOMAIN_ZLIB, Z_BUF_ERROR)) ||
      QK_context__error_equals(ctx, QK_ERROR_MAKE(QK_ERR_DOMAIN_ZLIB, Z_NEED_DICT))) {
    QK_context__reset_error(ctx);
    QK_THROW_MSG(ctx, TAV_ERR_BAD_REQUEST, TEXT_NOT_ZLIB);
  }
done:;
}

/* Creates the work file pszPath with bytes of the directory's space allocated to it, unless
 * that would leave less than the reserve free. Reservations are counted one at a time under
 * the directory's lock file, so that concurrent uploads never count the same free space. On a
 * file system that cannot allocate ahead the free space is still checked. */
static void reserve_work_file(QK_context *ctx, const char *pszTempDir, const char *pszPath, QK_uint64 bytes,
                              QK_file **ppFile) {
  char *pszLock = NULL;
  QK_file *pLock = NULL, *pFile = NULL;
  QK_uint64 freeBytes = 0;
  int bAllocated = 0;
  QK_TRY(ctx, QK_pathname__append(ctx, &pszLock, pszTempDir, SPACE_LOCK_NAME));
  QK_TRY(ctx, QK_file__acquire_lock_file(ctx, pszLock, &pLock));
  QK_TRY(ctx, QK_fsobj__free_space(ctx, pszTempDir, &freeBytes));
  if (freeBytes < PUSH_DISK_RESERVE || freeBytes - PUSH_DISK_RESERVE < bytes)
    QK_THROW_FMT(ctx, QK_ERROR_FROM_ERRNO(ENOSPC), TEXT_NO_ROOM, (unsigned long long)bytes,
                 (unsigned long long)PUSH_DISK_RESERVE);
  QK_TRY(ctx, QK_file__open(ctx, pszPath, QK_FILE_WRONLY | QK_FILE_CREATE_NEW, 0644, &pFile));
  QK_TRY(ctx, QK_file__allocate_ahead(ctx, pFile, bytes, &bAllocated));
  QK_TRY(ctx, QK_file__release_lock_file(ctx, pszLock, &pLock));
  *ppFile = pFile;
  pFile = NULL;
done:
  QK_RELEASE(ctx, QK_file__close(ctx, &pFile));
  QK_RELEASE(ctx, QK_file__release_lock_file(ctx, pszLock, &pLock));
  QK_free(ctx, pszLock);
}

void tav_respond__unpack_upload(QK_context *ctx, const char *pszTempDir, const char *pszBodyPath,
                                QK_uint64 maxPackageBytes, tav_pkg *pWork) {
  QK_uint8 header[PUSH_HEADER_BYTES];
  QK_uint64 limit = maxPackageBytes, declared;
  const char *pszBound = TEXT_BOUND_MAX;
  QK_file *pFile = NULL;
  QK_ARG_NOT_NULL(ctx, pWork);
  QK_TRY(ctx, tav_pkg__new_temp_path(ctx, pszTempDir, pWork));
  if (pszBodyPath == NULL) QK_THROW_MSG(ctx, TAV_ERR_BAD_REQUEST, "the push has no request body");
  /* The header first: an upload that inflates no further is already whole. */
  QK_file__decompress(ctx, pszBodyPath, pWork->path, PUSH_HEADER_BYTES);
  if (!QK_context__error_equals(ctx, QK_ERR_LIMIT_EXCEEDED)) {
    refuse_broken_stream(ctx);
    QK_CHECK(ctx);
    goto done;
  }
  QK_context__reset_error(ctx);
  QK_TRY(ctx, read_package_header(ctx, pWork->path, header));
  if (memcmp(header, SQLITE_MAGIC, sizeof SQLITE_MAGIC) != 0)
    QK_THROW_MSG(ctx, TAV_ERR_BAD_REQUEST, TEXT_NOT_A_PACKAGE);
  /* The file format versions: 1 (rollback journal) or 2 (WAL). SQLite opens a file of a higher
   * write version read-only and one of a higher read version not at all, and the server writes
   * into the package (inside its transaction) as it reads it. */
  if (header[18] > 2 || header[19] > 2)
    QK_THROW_FMT(ctx, TAV_ERR_BAD_REQUEST, TEXT_FILE_FORMAT, header[18], header[19]);
  QK_TRY(ctx, QK_fsobj__remove_file(ctx, pWork->path));
  declared = declared_package_size(header);
  if (declared > limit)
    QK_THROW_FMT(ctx, TAV_ERR_PACKAGE_TOO_LARGE, TEXT_TOO_LARGE, (unsigned long long)declared,
                 (unsigned long long)limit);
  if (declared != 0) {
    limit = declared;
    pszBound = TEXT_BOUND_HEADER;
  }
  QK_TRY(ctx, reserve_work_file(ctx, pszTempDir, pWork->path, limit, &pFile));
  QK_file__decompress_into(ctx, pszBodyPath, pFile, limit);
  if (QK_context__error_equals(ctx, QK_ERR_LIMIT_EXCEEDED)) {
    QK_context__reset_error(ctx);
    /* Past the site's largest the package is too large; past the size it states, it lied. */
    QK_THROW_FMT(ctx, pszBound == TEXT_BOUND_MAX ? TAV_ERR_PACKAGE_TOO_LARGE : TAV_ERR_BAD_REQUEST,
                 TEXT_INFLATE_LIMIT, (unsigned long long)limit, pszBound);
  }
  refuse_broken_stream(ctx);
  QK_CHECK(ctx);
  /* Space reserved beyond what the package took goes back at once. */
  QK_TRY(ctx, QK_file__release_ahead(ctx, pFile));
  QK_TRY(ctx, QK_file__close(ctx, &pFile));
done:
  /* Also when the upload was refused: support mode keeps what it inflated to, not its reservation. */
  if (pFile != NULL) QK_RELEASE(ctx, QK_file__release_ahead(ctx, pFile));
  QK_RELEASE(ctx, QK_file__close(ctx, &pFile));
}
