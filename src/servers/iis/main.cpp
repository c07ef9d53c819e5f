/* The web-server module: its registration, the per-request module instance, and the request
 * handler that reads the site's settings, opens the request's databases, authenticates the
 * user, saves the body, hands the request to the sync engine and sends its answer. */
#include "servers/iis/main.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <string.h>

#include <new>

#include "common/tav_utils.h"
#include "qk/qk_fsobj.h"
#include "qk/qk_malloc.h"
#include "qk/qk_str_utils.h"
#include "qk/qk_string.h"
#include "qk/qk_utf8.h"
#include "qk/qk_varray.h"
#include "qksqlite/qk_sqlite.h"
#include "server/tav_respond.h"
#include "server/tav_respond_access.h"
#include "server/tav_respond_protocol.h"
#include "server/tav_respond_query.h"
#include "servers/iis/main_auth.h"
#include "servers/iis/main_backend.h"
#include "servers/iis/main_eventlog.h"
#include "servers/iis/main_logon_gate.h"

/* A failed read or flush with one of these means the client went away. */
#define HRESULT_OPERATION_ABORTED ((HRESULT)0x800703E3)
#define HRESULT_CONNECTION_INVALID ((HRESULT)0x800704CD)
#define BODY_READ_SIZE 4096
/* Dotted IPv4, or the text of an IPv6 address. */
#define CLIENT_ADDRESS_SIZE INET6_ADDRSTRLEN

/* The context's user data for one request; the engine sees the head alone. */
typedef struct tav_iis_request_handle {
  tav_request_handle_head head;
  IHttpContext *pHttpContext;
} tav_iis_request_handle;

// Installed as the context's cancel callback. It reports a lost client only when the head's
// cancel_enabled flag is non-zero; this handler sets that flag to 0 when it installs the handle,
// so until something raises it, no disconnect is reported.
static int IsClientDisconnected(void *pUserData) {
  tav_iis_request_handle *p_request_handle = (tav_iis_request_handle *)pUserData;
  if (p_request_handle == NULL || p_request_handle->head.cancel_enabled == 0) return 0;
  IHttpConnection *pConnection = p_request_handle->pHttpContext->GetConnection();
  return pConnection != NULL && !pConnection->IsConnected();
}

/* A warning of the request's work goes to the event log as event 2. */
static void WriteWarning(void *pUserData, const char *pszText) {
  (void)pUserData;
  if (tav_eventlog__event2_enabled()) tav_eventlog__write_event2(pszText);
}

/* Raises the thread's last Windows error with a message naming a path. */
static void raise_windows_error(QK_context *ctx, const char *pszFormat, const char *pszPath) {
  // GetLastError is read first, as an argument of the throw, so no later call can overwrite the
  // thread's last error before it is recorded; the message is attached afterwards.
  QK_context__throw(ctx, QK_ERROR_MAKE(QK_ERR_DOMAIN_WINDOWS, GetLastError()), __FILE__, __LINE__);
  QK_context__set_message(ctx, pszFormat, pszPath);
}

/* Closes a file handle exactly once: the caller's copy is invalid afterwards, whatever happens. */
static void close_file_handle(QK_context *ctx, HANDLE *phFile, const char *pszFormat, const char *pszPath) {
  HANDLE hFile = *phFile;
  *phFile = INVALID_HANDLE_VALUE;
  if (!CloseHandle(hFile)) raise_windows_error(ctx, pszFormat, pszPath);
}

/* ---- Settings ---- */

static void GetSettingString(QK_context *ctx, IAppHostElement *pElement, const char *pszName, char **ppszValue) {
  // Reads one attribute of the settings element as owned UTF-8 text. On any failure *ppszValue
  // stays NULL, and every temporary (the wide name, both BSTRs, the property) is freed at done
  // whatever happened.
  char16_t *pwszName = NULL;
  BSTR bstrName = NULL, bstrValue = NULL;
  IAppHostProperty *pProperty = NULL;
  HRESULT hr;
  *ppszValue = NULL;
  QK_TRY(ctx, QK_utf8__to_wide(ctx, pszName, &pwszName, NULL));
  bstrName = SysAllocString(pwszName);
  if (bstrName == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "SysAllocString returned NULL");
  hr = pElement->GetPropertyByName(bstrName, &pProperty);
  if (FAILED(hr))
    QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "fetching %s from web.config: GetPropertyByName returned HRESULT 0x%x",
                 pszName, (unsigned)hr);
  hr = pProperty->get_StringValue(&bstrValue);
  if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "get__StringValue returned HRESULT 0x%x", (unsigned)hr);
  // A NULL BSTR is treated as the empty text, with length 0, so an attribute with no value gives
  // "" rather than NULL; take_setting then treats "" as not set.
  QK_TRY(ctx, QK_utf8__from_wide__buflen(ctx, bstrValue != NULL ? bstrValue : u"",
                                         bstrValue != NULL ? SysStringLen(bstrValue) : 0, ppszValue, NULL));
done:
  SysFreeString(bstrValue);
  SysFreeString(bstrName);
  if (pProperty != NULL) pProperty->Release();
  QK_RELEASE(ctx, QK_free(ctx, pwszName));
}

// Every settings copy starts as NULL, so the first LoadSettings on this instance reads the site's
// configuration; the package limit starts at the default until a setting replaces it.
MyHttpModule::MyHttpModule(IHttpServer *pServer)
    : m_pServer(pServer),
      m_pszTempDirectory(NULL),
      m_pszOdbcConnectionString(NULL),
      m_pszSupportMode(NULL),
      m_pszMaxPackageSize(NULL),
      m_maxPackageBytes(TAV_DEFAULT_MAX_PACKAGE_BYTES),
      m_pszMaxBcryptChecks(NULL),
      m_bResponseSent(0) {}

MyHttpModule::~MyHttpModule() {
  // Only the five owned settings copies are freed here; m_pServer is borrowed. The no-context free
  // is used because a destructor has no context to report into.
  QK_free_noctx(m_pszTempDirectory);
  QK_free_noctx(m_pszOdbcConnectionString);
  QK_free_noctx(m_pszSupportMode);
  QK_free_noctx(m_pszMaxPackageSize);
  QK_free_noctx(m_pszMaxBcryptChecks);
}

/* An attribute set to the empty text counts as not set. */
static void take_setting(QK_context *ctx, char **ppszSetting, char **ppszRead) {
  // The old copy is freed even when the new value is empty, so clearing an attribute really unsets
  // it. For example, temp_directory="" leaves m_pszTempDirectory NULL, and LoadSettings then fails
  // with "must be specified". A taken value moves ownership, and the caller's pointer is set to
  // NULL so its own cleanup frees nothing twice.
  QK_free(ctx, *ppszSetting);
  *ppszSetting = NULL;
  if (*ppszRead != NULL && (*ppszRead)[0] != '\0') {
    *ppszSetting = *ppszRead;
    *ppszRead = NULL;
  }
}

void MyHttpModule::ReadSettings(QK_context *ctx, IHttpServer *pServer, const char *pszConfigPath) {
  char16_t *pwszPath = NULL;
  BSTR bstrSection = NULL, bstrPath = NULL;
  IAppHostAdminManager *pAdmin = NULL;
  IAppHostElement *pElement = NULL;
  char *pszTemp = NULL, *pszOdbc = NULL, *pszSupport = NULL, *pszMaxPackage = NULL, *pszMaxBcrypt = NULL;
  HRESULT hr;
  QK_TRY(ctx, QK_utf8__to_wide(ctx, pszConfigPath, &pwszPath, NULL));
  bstrSection = SysAllocString(u"tavrin/settings");
  bstrPath = SysAllocString(pwszPath);
  if (bstrSection == NULL || bstrPath == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "SysAllocString returned NULL");
  pAdmin = pServer->GetAdminManager();
  if (pAdmin == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "GetAdminManager returned NULL");
  // The section is looked up at the application's own configuration path, so each site gets its
  // own values.
  hr = pAdmin->GetAdminSection(bstrSection, bstrPath, &pElement);
  if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "GetAdminSection returned HRESULT 0x%x", (unsigned)hr);
  if (pElement == NULL)
    QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "GetAdminSection gave HRESULT S_OK but IAppHostElement is NULL");
  // All five values are read into locals before any member is touched. A failure on, say, the
  // fourth read therefore leaves all the previous settings copies as they were; only after all
  // five succeed are they swapped in.
  QK_TRY(ctx, GetSettingString(ctx, pElement, "temp_directory", &pszTemp));
  QK_TRY(ctx, GetSettingString(ctx, pElement, "odbc_connection_string", &pszOdbc));
  QK_TRY(ctx, GetSettingString(ctx, pElement, "support_mode", &pszSupport));
  QK_TRY(ctx, GetSettingString(ctx, pElement, "max_package_size", &pszMaxPackage));
  QK_TRY(ctx, GetSettingString(ctx, pElement, "max_bcrypt_checks", &pszMaxBcrypt));
  take_setting(ctx, &m_pszTempDirectory, &pszTemp);
  take_setting(ctx, &m_pszOdbcConnectionString, &pszOdbc);
  take_setting(ctx, &m_pszSupportMode, &pszSupport);
  take_setting(ctx, &m_pszMaxPackageSize, &pszMaxPackage);
  take_setting(ctx, &m_pszMaxBcryptChecks, &pszMaxBcrypt);
done:
  // Locals that take_setting moved into members are NULL by now; only empty or unread values are
  // freed here.
  QK_RELEASE(ctx, QK_free(ctx, pszTemp));
  QK_RELEASE(ctx, QK_free(ctx, pszOdbc));
  QK_RELEASE(ctx, QK_free(ctx, pszSupport));
  QK_RELEASE(ctx, QK_free(ctx, pszMaxPackage));
  QK_RELEASE(ctx, QK_free(ctx, pszMaxBcrypt));
  QK_RELEASE(ctx, QK_free(ctx, pwszPath));
  SysFreeString(bstrSection);
  SysFreeString(bstrPath);
  if (pElement != NULL) pElement->Release();
}

/* A setting that counts something: a whole number from 1 to max (what: "a number", "a number of
 * bytes"). Not set (NULL): *pValue keeps its default. */
static void parse_count_setting(QK_context *ctx, const char *pszName, const char *pszText, QK_uint64 max,
                                const char *pszWhat, QK_uint64 *pValue) {
  // A NULL text means the attribute was absent or empty, so *pValue keeps whatever default the
  // caller stored before the call.
  if (pszText == NULL) return;
  QK_uint64__parse(ctx, pValue, pszText);
  // A parse failure, zero and anything above max are all reported alike. The parser's own error is
  // reset first so that the one thrown names the setting. For example, max_package_size="0" fails
  // with "must be a number of bytes above 0: 0". With max UINT64_MAX, only 0 or unparsable text
  // can fail.
  if (QK_context__has_error(ctx) || *pValue == 0 || *pValue > max) {
    QK_context__reset_error(ctx);
    QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "%s in the web.config file must be %s above 0: %s", pszName, pszWhat,
                 pszText);
  }
done:;
}

/* Reads the settings unless held, and checks them. */
void MyHttpModule::LoadSettings(QK_context *ctx, IHttpContext *pHttpContext) {
  char *pszConfigPath = NULL;
  int bExists = 0;
  QK_uint32 type = 0;
  QK_uint64 maxBcryptChecks = 0;
  // The configuration is read only when either required value is missing, so an instance that
  // already holds both skips the read. The checks below run on every call.
  if (m_pszTempDirectory == NULL || m_pszOdbcConnectionString == NULL) {
    IHttpApplication *pApplication = pHttpContext->GetApplication();
    if (pApplication == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "GetApplication returned NULL");
    PCWSTR pwszConfigPath = pApplication->GetAppConfigPath();
    if (pwszConfigPath == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "GetAppConfigPath returned NULL");
    QK_TRY(ctx, QK_utf8__from_wide(ctx, pwszConfigPath, &pszConfigPath, NULL));
    QK_TRY(ctx, ReadSettings(ctx, m_pServer, pszConfigPath));
  }
  if (m_pszTempDirectory == NULL)
    QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "temp_directory must be specified in the web.config file");
  if (m_pszOdbcConnectionString == NULL)
    QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "odbc_connection_string must be specified in the web.config file");
  // The directory is checked on each call, not only after a read, so a temp directory removed
  // since the last request is caught before a body is saved into it.
  QK_TRY(ctx, QK_fsobj__exists(ctx, m_pszTempDirectory, &bExists, &type, NULL));
  if (!bExists) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "temp_directory does not exist: %s", m_pszTempDirectory);
  if (type != QK_FSOBJ_TYPE_DIRECTORY)
    QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "temp_directory is not a directory: %s", m_pszTempDirectory);
  // Reset before parsing, so that if max_package_size has been removed from the configuration the
  // default applies again instead of a stale value.
  m_maxPackageBytes = TAV_DEFAULT_MAX_PACKAGE_BYTES;
  QK_TRY(ctx, parse_count_setting(ctx, "max_package_size", m_pszMaxPackageSize, UINT64_MAX, "a number of bytes",
                                  &m_maxPackageBytes));
  /* Users-table logons are checked in one gate for the whole process: the limit of the site served
   * last holds. Half as many again may wait for their turn, each holding a thread too. */
  maxBcryptChecks = TAV_DEFAULT_LOGON_CHECKS;
  // UINT_MAX as the bound makes the cast to unsigned below lossless.
  QK_TRY(ctx, parse_count_setting(ctx, "max_bcrypt_checks", m_pszMaxBcryptChecks, UINT_MAX, "a number",
                                  &maxBcryptChecks));
  // For example, 8 checks allow 4 waiters. A limit of 1 also allows 1 waiter, because 1/2 would
  // give 0.
  tav_iis__limit_logon_checks((unsigned)maxBcryptChecks, maxBcryptChecks > 1 ? (unsigned)maxBcryptChecks / 2 : 1,
                              TAV_LOGON_WAIT_MS);
done:
  QK_RELEASE(ctx, QK_free(ctx, pszConfigPath));
}

/* ---- Request pieces ---- */

/* IPv4 as dotted decimal (also when mapped into IPv6), any other IPv6 address as its text. */
static void format_client_address(QK_context *ctx, const sockaddr *pAddress, char *pszOut) {
  const QK_uint8 *b = NULL;
  // Any family other than AF_INET6 is read as a sockaddr_in.
  if (pAddress->sa_family == AF_INET6) {
    const sockaddr_in6 *p6 = (const sockaddr_in6 *)pAddress;
    if (!IN6_IS_ADDR_V4MAPPED(&p6->sin6_addr)) {
      if (inet_ntop(AF_INET6, &p6->sin6_addr, pszOut, CLIENT_ADDRESS_SIZE) == NULL)
        QK_THROW(ctx, QK_ERROR_FROM_ERRNO(errno));
      goto done;
    }
    b = p6->sin6_addr.s6_addr + 12;
  } else {
    b = (const QK_uint8 *)&((const sockaddr_in *)pAddress)->sin_addr;
  }
  QK_TRY(ctx, QK_sprintf_buf(ctx, pszOut, CLIENT_ADDRESS_SIZE, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]));
done:;
}

/* The URL from its third "/" on: the path and query after "scheme://host". */
static void request_path_of(QK_context *ctx, const char *pszUrl, const char **ppszPath) {
  const char *p = pszUrl;
  for (int n = 0; n < 3; ++n) {
    p = strchr(n == 0 ? p : p + 1, '/');
    if (p == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "invalid URL");
  }
  *ppszPath = p;
done:;
}

// Writes the request body to a new file in the temp directory and hands its path to the caller.
// With no body, no file is made and *ppszPath stays NULL. If anything fails after the file was
// created, the handle is closed and the partial file is deleted at done.
static void SaveIncomingPackage(QK_context *ctx, IHttpRequest *pRequest, const char *pszTempDir, char **ppszPath) {
  char szName[34];
  char *pszPath = NULL;
  HANDLE hFile = INVALID_HANDLE_VALUE;
  char buffer[BODY_READ_SIZE];
  DWORD total = pRequest->GetRemainingEntityBytes(), received = 0;
  *ppszPath = NULL;
  // Bytes still due are counted once here, and the loop runs until that many have arrived.
  if (total == 0) goto done;
  QK_sqlite__random_name(szName, sizeof szName);
  QK_TRY(ctx, QK_pathname__append(ctx, &pszPath, pszTempDir, szName));
  // CREATE_NEW refuses to open a file that already exists, so a random name that collides fails
  // instead of overwriting another request's file. Share mode 0 keeps others out while it is
  // written.
  hFile = CreateFileA(pszPath, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    /* Nothing of ours is on disk: whatever holds that name is not ours to delete. */
    QK_free(ctx, pszPath);
    pszPath = NULL;
    QK_TRY(ctx, raise_windows_error(ctx, "CreateFile: trying to save incoming package in %s", pszTempDir));
  }
  // The body arrives in pieces of at most BODY_READ_SIZE bytes: 10000 bytes take reads of 4096,
  // 4096 and 1808.
  while (received < total) {
    DWORD got = 0, written = 0;
    HRESULT hr = pRequest->ReadEntityBody(buffer, sizeof buffer, FALSE, &got, NULL);
    if (hr == HRESULT_OPERATION_ABORTED || hr == HRESULT_CONNECTION_INVALID) QK_THROW(ctx, QK_ERR_CANCELLED);
    if (FAILED(hr))
      QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pRequest->ReadEntityBody returned HRESULT 0x%x", (unsigned)hr);
    /* A read that brings nothing while bytes are due would loop for ever: the body ended early. */
    if (got == 0) QK_THROW(ctx, QK_ERR_CANCELLED);
    if (!WriteFile(hFile, buffer, got, &written, NULL))
      QK_TRY(ctx, raise_windows_error(ctx, "WriteFile: trying to save incoming package in %s", pszTempDir));
    // A short write would leave the file shorter than the body, so it is treated as failure.
    if (written != got)
      QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "WriteFile was given %d bytes but only wrote %d", (int)got, (int)written);
    received += got;
  }
  // Closed before the path is handed out. close_file_handle sets hFile invalid first, so done
  // never closes it a second time.
  QK_TRY(ctx, close_file_handle(ctx, &hFile, "CloseHandle: trying to save incoming package in %s", pszTempDir));
  *ppszPath = pszPath;
  pszPath = NULL;
done:
  if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
  if (pszPath != NULL) {
    QK_RELEASE(ctx, QK_fsobj__remove_file(ctx, pszPath));
    QK_RELEASE(ctx, QK_free(ctx, pszPath));
  }
}

/* ---- Sending ---- */

static void SetResponseStatus(QK_context *ctx, IHttpResponse *pResponse, int status, const char *pszReason) {
  // Status codes are narrowed to USHORT; all codes this file passes are three-digit HTTP codes.
  HRESULT hr = pResponse->SetStatus((USHORT)status, pszReason);
  if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->SetStatus returned HRESULT 0x%x", (unsigned)hr);
done:;
}

static void SendDbfileNotFound(QK_context *ctx, IHttpResponse *pResponse) {
  HRESULT hr;
  // Clearing drops any headers or body already staged, so only this answer goes out.
  pResponse->Clear();
  QK_TRY(ctx, SetResponseStatus(ctx, pResponse, 400, "DBFile Not Found"));
  // Besides the 400 status, the protocol's error-code header carries a fixed code whose length, 4,
  // is given explicitly.
  hr = pResponse->SetHeader(TAV_PROTO_ERROR_CODE_HEADER, "4552", 4, TRUE);
  if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->SetHeader returned HRESULT 0x%x", (unsigned)hr);
done:;
}

static void SendServiceUnavailable(QK_context *ctx, IHttpResponse *pResponse) {
  HRESULT hr;
  pResponse->Clear();
  QK_TRY(ctx, SetResponseStatus(ctx, pResponse, 503, "Service Unavailable"));
  // The header's length is taken from the text itself, so TAV_BUSY_RETRY_AFTER may change without
  // touching this line.
  hr = pResponse->SetHeader("Retry-After", TAV_BUSY_RETRY_AFTER, (USHORT)strlen(TAV_BUSY_RETRY_AFTER), TRUE);
  if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->SetHeader returned HRESULT 0x%x", (unsigned)hr);
done:;
}

static void set_content_length(QK_context *ctx, IHttpResponse *pResponse, QK_uint64 length) {
  // 24 bytes hold the longest QK_uint64 in decimal (20 digits) plus the NUL.
  char szLength[24];
  HRESULT hr;
  QK_TRY(ctx, QK_sprintf_buf(ctx, szLength, sizeof szLength, "%llu", (unsigned long long)length));
  hr = pResponse->SetHeader(HttpHeaderContentLength, szLength, (USHORT)strlen(szLength), TRUE);
  if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->SetHeader returned HRESULT 0x%x", (unsigned)hr);
done:;
}

void MyHttpModule::FlushResponse(QK_context *ctx, IHttpResponse *pResponse) {
  DWORD sent = 0;
  // A client that went away becomes QK_ERR_CANCELLED, which AnswerFailure answers with 499.
  HRESULT hr = pResponse->Flush(FALSE, FALSE, &sent);
  if (hr == HRESULT_OPERATION_ABORTED || hr == HRESULT_CONNECTION_INVALID) QK_THROW(ctx, QK_ERR_CANCELLED);
  if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->Flush returned HRESULT 0x%x", (unsigned)hr);
  // Set only after a successful flush. AnswerFailure relies on this: once bytes may have reached
  // the client, it must not try to set a status or send a second body.
  m_bResponseSent = 1;
done:;
}

/* Text bodies go out with their terminating NUL. */
void MyHttpModule::SendTextBody(QK_context *ctx, const char *pszText, IHttpResponse *pResponse) {
  HTTP_DATA_CHUNK chunk;
  DWORD sent = 0;
  // The NUL is counted: "ok" goes out with Content-Length 3.
  QK_uint32 length = (QK_uint32)strlen(pszText) + 1;
  HRESULT hr;
  QK_TRY(ctx, set_content_length(ctx, pResponse, length));
  memset(&chunk, 0, sizeof chunk);
  chunk.DataChunkType = HttpDataChunkFromMemory;
  // The chunk points at the caller's text, not a copy made here, and the flush below happens
  // before this method returns.
  chunk.FromMemory.pBuffer = (PVOID)pszText;
  chunk.FromMemory.BufferLength = length;
  hr = pResponse->WriteEntityChunks(&chunk, 1, FALSE, FALSE, &sent);
  if (FAILED(hr))
    QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->WriteEntityChunks returned HRESULT 0x%x", (unsigned)hr);
  QK_TRY(ctx, FlushResponse(ctx, pResponse));
done:;
}

void MyHttpModule::SendFileBody(QK_context *ctx, const char *pszPath, IHttpResponse *pResponse) {
  HTTP_DATA_CHUNK chunk;
  DWORD sent = 0;
  QK_uint64 length = 0;
  HANDLE hFile = INVALID_HANDLE_VALUE;
  HRESULT hr;
  // The length is taken from the file system beforehand so that Content-Length is set before the
  // body is written.
  QK_TRY(ctx, QK_fsobj__length(ctx, pszPath, &length, NULL));
  QK_TRY(ctx, set_content_length(ctx, pResponse, length));
  // Share mode 0: nothing else may open the file while it is being sent.
  hFile = CreateFileA(pszPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hFile == INVALID_HANDLE_VALUE)
    QK_TRY(ctx, raise_windows_error(ctx, "CreateFile: trying to send response package: %s", pszPath));
  memset(&chunk, 0, sizeof chunk);
  chunk.DataChunkType = HttpDataChunkFromFileHandle;
  chunk.FromFileHandle.ByteRange.StartingOffset = 0;
  // Together with offset 0, this sends the whole file, from its start to its end.
  chunk.FromFileHandle.ByteRange.Length = HTTP_BYTE_RANGE_TO_EOF;
  chunk.FromFileHandle.FileHandle = hFile;
  hr = pResponse->WriteEntityChunks(&chunk, 1, FALSE, FALSE, &sent);
  if (FAILED(hr))
    QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->WriteEntityChunks returned HRESULT 0x%x", (unsigned)hr);
  QK_TRY(ctx, FlushResponse(ctx, pResponse));
  // The handle is closed only after the flush, because the chunk sends from the handle and not
  // from a copy.
  QK_TRY(ctx, close_file_handle(ctx, &hFile, "CloseHandle: trying to send response package: %s", pszPath));
done:
  if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
}

void MyHttpModule::SendResponse(QK_context *ctx, int status, int bodyKind, const char *pszBody,
                                const QK_vhash *pHeaders, IHttpResponse *pResponse) {
  QK_uint32 count = 0;
  // Clearing first drops anything staged earlier, then the engine's status and headers are applied
  // in the hash's order.
  pResponse->Clear();
  QK_TRY(ctx, SetResponseStatus(ctx, pResponse, status, TAV_PROTO_REASON));
  if (pHeaders != NULL) QK_TRY(ctx, QK_vhash__count(ctx, pHeaders, &count));
  for (QK_uint32 i = 0; i < count; ++i) {
    const char *pszName = NULL, *pszValue = NULL;
    QK_TRY(ctx, QK_vhash__get_nth_pair__sz(ctx, pHeaders, i, &pszName, &pszValue));
    HRESULT hr = pResponse->SetHeader(pszName, pszValue, (USHORT)strlen(pszValue), TRUE);
    if (FAILED(hr)) QK_THROW_FMT(ctx, QK_ERR_UNSPECIFIED, "pResponse->SetHeader returned HRESULT 0x%x", (unsigned)hr);
  }
  // With TAV_BODY_NONE, nothing is written or flushed here, so m_bResponseSent stays 0.
  if (bodyKind == TAV_BODY_TEXT)
    QK_TRY(ctx, SendTextBody(ctx, pszBody, pResponse));
  else if (bodyKind == TAV_BODY_FILE)
    QK_TRY(ctx, SendFileBody(ctx, pszBody, pResponse));
done:;
}

/* "HTTP <status>    --    <path>", then the handler's message, or else the headers and the
 * body (or the body file's path). */
static void compose_event_text(QK_context *ctx, int status, const char *pszRequestPath, const char *pszMessage,
                               const QK_vhash *pHeaders, const char *pszBody, QK_string **ppText) {
  QK_string *pText = NULL;
  // For example: "HTTP 500    --    /pull?x=1". A handler message follows after a line of equals
  // signs. Otherwise the headers follow as pretty JSON, and then the body or the body file's path,
  // each after "    --    ".
  QK_TRY(ctx, QK_string__alloc__format(ctx, &pText, "HTTP %d    --    %s", status, pszRequestPath));
  if (pszMessage != NULL) {
    QK_TRY(ctx, QK_string__append__format(ctx, pText, "\n\n==========\n\n%s", pszMessage));
  } else {
    if (pHeaders != NULL) {
      QK_TRY(ctx, QK_string__append__sz(ctx, pText, "    --    "));
      QK_TRY(ctx, QK_vhash__to_json__pretty(ctx, pHeaders, pText));
    }
    if (pszBody != NULL) QK_TRY(ctx, QK_string__append__format(ctx, pText, "    --    %s", pszBody));
  }
  *ppText = pText;
  pText = NULL;
done:
  QK_RELEASE(ctx, QK_string__free(ctx, pText));
}

// Runs the sync engine on the saved request, logs unusual outcomes, then sends the engine's
// answer. dbfileVersion is passed by address, so the engine may change this local copy only.
void MyHttpModule::Respond(QK_context *ctx, QK_mssql_connection *pConfigConn, QK_mssql_connection *pDbfileConn,
                           QK_int32 dbfileVersion, const char *pszClientAddress, const char *pszRequestPath,
                           const tav_user_identity *pIdentity, const char *pszFilterBase, const char *pszIncomingPath,
                           IHttpResponse *pResponse) {
  int status = 0, bodyKind = TAV_BODY_NONE;
  char *pszBody = NULL, *pszMessage = NULL;
  QK_vhash *pHeaders = NULL;
  QK_string *pEvent = NULL;
  QK_TRY(ctx, tav_respond__handle_request(ctx, m_pszSupportMode, pConfigConn, pDbfileConn, &dbfileVersion,
                                          m_pszTempDirectory, m_maxPackageBytes, pszClientAddress, pszRequestPath,
                                          pIdentity, pszFilterBase, pszIncomingPath, &status, &bodyKind, &pszBody,
                                          &pHeaders, &pszMessage));
  // Only answers of 400 or above, or those that carry a handler message, are logged, and only when
  // event 1 is enabled.
  if ((status >= 400 || pszMessage != NULL) && tav_eventlog__event1_enabled()) {
    QK_TRY(ctx, compose_event_text(ctx, status, pszRequestPath, pszMessage, pHeaders, pszBody, &pEvent));
    tav_eventlog__write_event1(QK_string__sz(pEvent));
  }
  QK_TRY(ctx, SendResponse(ctx, status, bodyKind, pszBody, pHeaders, pResponse));
done:
  // A file body is a temporary file, deleted here once it has been sent or when sending failed;
  // the path text itself is freed on the next line.
  if (bodyKind == TAV_BODY_FILE && pszBody != NULL) QK_RELEASE(ctx, QK_fsobj__remove_file(ctx, pszBody));
  QK_RELEASE(ctx, QK_free(ctx, pszBody));
  QK_RELEASE(ctx, QK_free(ctx, pszMessage));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pHeaders));
  QK_RELEASE(ctx, QK_string__free(ctx, pEvent));
}

/* ---- The request ---- */

/* The answer to a failed request: 499 for a client that went away; 400 with the detailed error
 * text for a query (or scheme) the client got wrong, which is no failure of the server's and
 * writes no event; else event 1 and 500 with the detailed error text. Once an answer went out
 * nothing more is sent. */
void MyHttpModule::AnswerFailure(QK_context *ctx, IHttpResponse *pResponse) {
  QK_string *pText = NULL;
  // Whether this is a bad request is captured before any reset clears the error.
  int bBadRequest = QK_context__error_equals(ctx, TAV_ERR_BAD_REQUEST);
  if (QK_context__error_equals(ctx, QK_ERR_CANCELLED)) {
    QK_context__reset_error(ctx);
    // Only the status is set for a lost client: there is nobody to read a body, and no event is
    // written.
    if (pResponse != NULL && !m_bResponseSent) pResponse->SetStatus(499, "Client Connection Lost");
    return;
  }
  // Flag 1 asks for the detailed text. If no text comes back, "Internal Error" stands in both for
  // the event and for the body.
  QK_context__error_to_string(ctx, 1, &pText);
  QK_context__reset_error(ctx);
  const char *pszText = pText != NULL ? QK_string__sz(pText) : "Internal Error";
  if (!bBadRequest && tav_eventlog__event1_enabled()) tav_eventlog__write_event1(pszText);
  if (pResponse != NULL && !m_bResponseSent) {
    if (bBadRequest)
      SetResponseStatus(ctx, pResponse, 400, "Missing/Invalid Query String");
    else
      SetResponseStatus(ctx, pResponse, 500, "Internal Error");
    // The body goes out only if setting the status worked. Errors raised while sending are reset,
    // so the context leaves this method with no error set.
    if (!QK_context__has_error(ctx)) SendTextBody(ctx, pszText, pResponse);
    QK_context__reset_error(ctx);
  }
  QK_string__free(ctx, pText);
}

// Handles one request from start to finish. The order is: settings, client address, URL, query,
// the database file's backend, optional logon, saving the body, and the engine's answer. Any error
// jumps to done, where AnswerFailure answers it and every resource is released. The module always
// finishes the request itself.
REQUEST_NOTIFICATION_STATUS MyHttpModule::OnExecuteRequestHandler(IHttpContext *pHttpContext,
                                                                  IHttpEventProvider *pProvider) {
  QK_context *ctx = NULL;
  tav_iis_request_handle requestHandle;
  IHttpRequest *pRequest = NULL;
  IHttpResponse *pResponse = NULL;
  char szClientAddress[CLIENT_ADDRESS_SIZE];
  char *pszUrl = NULL, *pszScheme = NULL, *pszIncomingPath = NULL;
  const char *pszDb = NULL, *pszS = NULL, *pszU = NULL, *pszRequestPath = NULL;
  QK_vhash *pQuery = NULL;
  QK_mssql_connection *pConfigConn = NULL, *pOwnDbfileConn = NULL;
  tav_user_identity *pIdentity = NULL;
  QK_int32 dbfileVersion = 0;
  int bFound = 0;
  (void)pProvider;
  // Without a context, nothing can be reported or sent, so the request finishes with whatever the
  // server holds.
  if (QK_context__alloc(&ctx) != QK_OK || ctx == NULL) return RQ_NOTIFICATION_FINISH_REQUEST;
  requestHandle.head.cancel_enabled = 0;
  requestHandle.pHttpContext = pHttpContext;
  // The handle lives on this stack frame. It is valid as user data only until QK_context__free
  // below.
  QK_context__set_user_data(ctx, &requestHandle);
  QK_context__set_cancel_callback(ctx, IsClientDisconnected);
  QK_context__set_warning_callback(ctx, WriteWarning);

  pRequest = pHttpContext->GetRequest();
  if (pRequest == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "pHttpContent->GetRequest() returned NULL");
  pResponse = pHttpContext->GetResponse();
  if (pResponse == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "pHttpContent->GetResponse() returned NULL");
  // Settings come first: the temp directory, the connection string and the package limit are used
  // by every later step.
  QK_TRY(ctx, LoadSettings(ctx, pHttpContext));

  {
    PSOCKADDR pAddress = pRequest->GetRemoteAddress();
    if (pAddress == NULL) QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "pRequest->GetRemoteAddress() returned NULL");
    QK_TRY(ctx, format_client_address(ctx, pAddress, szClientAddress));
  }
  {
    HTTP_REQUEST *pRaw = pRequest->GetRawHttpRequest();
    if (pRaw == NULL || pRaw->CookedUrl.pFullUrl == NULL)
      QK_THROW_MSG(ctx, QK_ERR_UNSPECIFIED, "pRequest->GetRawHttpRequest() gave no URL");
    QK_TRY(ctx, QK_utf8__from_wide(ctx, pRaw->CookedUrl.pFullUrl, &pszUrl, NULL));
  }

  QK_TRY(ctx, tav_query__parse(ctx, pszUrl, &pQuery));
  // A NULL query means the query string could not be used, which gets a 400 status with no body.
  if (pQuery == NULL) {
    QK_TRY(ctx, SetResponseStatus(ctx, pResponse, 400, "Missing/Invalid Query String"));
    goto done;
  }
  QK_TRY(ctx, tav_query__check_dbfile(ctx, pQuery, &pszDb));
  if (pszDb == NULL) {
    QK_TRY(ctx, SetResponseStatus(ctx, pResponse, 400, "Missing/Invalid Query String"));
    goto done;
  }

  QK_TRY(ctx, tav_respond__open_backend(ctx, tav_iis__store_ops(), m_pszOdbcConnectionString, pszDb, &bFound,
                                        &dbfileVersion, &pConfigConn, &pOwnDbfileConn, &pszScheme));
  // The database file named in the query has no entry in the backend: a 400 with the protocol's
  // error code.
  if (!bFound) {
    QK_TRY(ctx, SendDbfileNotFound(ctx, pResponse));
    goto done;
  }

  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "s", &pszS));
  QK_TRY(ctx, QK_vhash__check__sz(ctx, pQuery, "u", &pszU));
  // Logon is attempted only when both "s" and "u" are in the query. Otherwise the request goes on
  // with a NULL identity.
  if (pszS != NULL && pszU != NULL) {
    USHORT passwordLength = 0;
    int bOk = 0;
    PCSTR pszPassword = pRequest->GetHeader("x-tavrin-password", &passwordLength);
    // A missing or empty password header is refused at once, without the logon check being run.
    if (pszPassword == NULL || passwordLength == 0) {
      QK_TRY(ctx, SetResponseStatus(ctx, pResponse, 401, "Unauthorized"));
      goto done;
    }
    tav_iis__authenticate(ctx, tav_iis__store_ops(), m_pszOdbcConnectionString, pConfigConn, pOwnDbfileConn, pszS,
                          pszScheme, szClientAddress, pszU, pszPassword, &bOk, &pIdentity);
    /* Refused for load, not for its password: the client is to come back soon. */
    if (QK_context__error_equals(ctx, QK_ERR_BUSY_RETRY)) {
      QK_context__reset_error(ctx);
      QK_TRY(ctx, SendServiceUnavailable(ctx, pResponse));
      goto done;
    }
    // Any other error from authentication goes on to done and AnswerFailure.
    QK_CHECK(ctx);
    if (!bOk) {
      QK_TRY(ctx, SetResponseStatus(ctx, pResponse, 401, "Unauthorized"));
      goto done;
    }
  }

  QK_TRY(ctx, request_path_of(ctx, pszUrl, &pszRequestPath));
  QK_TRY(ctx, SaveIncomingPackage(ctx, pRequest, m_pszTempDirectory, &pszIncomingPath));
  // When the backend opened no separate connection for the database file, the configuration
  // connection serves for both.
  QK_TRY(ctx, Respond(ctx, pConfigConn, pOwnDbfileConn != NULL ? pOwnDbfileConn : pConfigConn, dbfileVersion,
                      szClientAddress, pszRequestPath, pIdentity, pRequest->GetHeader("x-tavrin-filter-base", NULL),
                      pszIncomingPath, pResponse));
  // On success the saved body is removed and freed here, so done finds nothing to clean.
  if (pszIncomingPath != NULL) {
    QK_TRY(ctx, QK_fsobj__remove_file(ctx, pszIncomingPath));
    QK_free(ctx, pszIncomingPath);
    pszIncomingPath = NULL;
  }

done:
  if (QK_context__has_error(ctx)) AnswerFailure(ctx, pResponse);
  // Reached only when a failure left the saved body behind. Its existence is checked before
  // removal, so a file already gone causes no new error.
  if (pszIncomingPath != NULL) {
    int bExists = 0;
    QK_RELEASE(ctx, QK_fsobj__exists(ctx, pszIncomingPath, &bExists, NULL, NULL));
    if (bExists) QK_RELEASE(ctx, QK_fsobj__remove_file(ctx, pszIncomingPath));
  }
  QK_RELEASE(ctx, QK_free(ctx, pszIncomingPath));
  QK_RELEASE(ctx, tav_user_identity__free(ctx, &pIdentity));
  QK_RELEASE(ctx, QK_free(ctx, pszUrl));
  QK_RELEASE(ctx, QK_free(ctx, pszScheme));
  QK_RELEASE(ctx, QK_vhash__free(ctx, pQuery));
  // The connections are closed last, after every step that could still use them.
  QK_RELEASE(ctx, tav_iis__close_connections(ctx, &pOwnDbfileConn, &pConfigConn));
  QK_context__free(ctx);
  return RQ_NOTIFICATION_FINISH_REQUEST;
}

/* ---- Registration ---- */

MyHttpModuleFactory::MyHttpModuleFactory(IHttpServer *pServer) : m_pServer(pServer) {}

// A new module is made on each call, and event-log registration runs each time as well. Allocation
// failure reports E_OUTOFMEMORY to the server.
HRESULT MyHttpModuleFactory::GetHttpModule(CHttpModule **ppModule, IModuleAllocator *pAllocator) {
  (void)pAllocator;
  MyHttpModule *pModule = new (std::nothrow) MyHttpModule(m_pServer);
  if (pModule == NULL) return E_OUTOFMEMORY;
  tav_eventlog__register();
  *ppModule = pModule;
  return S_OK;
}

void MyHttpModuleFactory::Terminate() {
  // The factory deletes itself, so no call may reach it after Terminate.
  tav_eventlog__unregister();
  delete this;
}

extern "C" __attribute__((visibility("default"))) HRESULT RegisterModule(DWORD dwServerVersion,
                                                                         IHttpModuleRegistrationInfo *pModuleInfo,
                                                                         IHttpServer *pHttpServer) {
  (void)dwServerVersion;
  /* SQLite's memory statistics put every allocation of every request thread behind one mutex,
   * and nothing reads them. Where SQLite is not yet initialised (in the worker the module is its
   * only user) they are switched off; otherwise the call is refused and changes nothing. */
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // One factory serves the whole process. It is registered only for the execute-request-handler
  // notification, with no post-notifications, and it is deleted again if registration fails.
  MyHttpModuleFactory *pFactory = new (std::nothrow) MyHttpModuleFactory(pHttpServer);
  if (pFactory == NULL) return E_OUTOFMEMORY;
  HRESULT hr = pModuleInfo->SetRequestNotifications(pFactory, RQ_EXECUTE_REQUEST_HANDLER, 0);
  if (FAILED(hr)) {
    delete pFactory;
    return hr;
  }
  return S_OK;
}
