/*
 * The add-site wizard of the site console: seven property-sheet pages gather a site's name,
 * binding, webroot, temp directory, database and SQL Server credentials into one AddSiteWizard,
 * and the review page builds the IISSite from them. Each page procedure finds the wizard through
 * PageContext, fills its controls from the wizard's members on PSN_SETACTIVE and stores them back
 * on PSN_KILLACTIVE, so those members are the state the pages share. Edits re-run the free check
 * functions, which return the status texts and whether Next is enabled. Run shows the sheet and
 * hands failure_, where pages keep exceptions caught inside their procedures, to Rethrow only
 * after the sheet has closed.
 */
#include "AddSiteWizard.h"

#include <tuple>
#include <utility>

#include "Application.h"
#include "Helpers.h"
#include "MainDialog.h"
#include "resource.h"

namespace {

// Status of a missing directory the wizard may go on with; ConfirmFinish creates it later.
const wchar_t kWillBeCreated[] = L"Directory does not exist. Will be created.";
// A folder that is to be created must be named from a drive or a share: a
// Linux path typed under Wine would be taken as a folder of the current drive.
const wchar_t kDrivePathExpected[] = L"A drive path is expected: C:\\... (a Linux folder is Z:\\...)";

// "C:\web" and "c:/web" pass by a letter, a colon and either slash; "\\server\share" passes by its
// two leading backslashes. "C:" alone (under three characters), "web" and "/srv/web" fail.
bool IsDriveOrSharePath(const std::wstring &path) {
  bool drivePath = path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' &&
                   (path[2] == L'\\' || path[2] == L'/');
  return drivePath || path.rfind(L"\\\\", 0) == 0;
}

// The status of a directory that is to be made when it does not exist: empty
// when it exists; true when the wizard may go on.
std::pair<std::wstring, bool> MissingDirectoryStatus(const std::wstring &path) {
  // An existing directory shows no status and lets the wizard go on, whatever form its path has.
  if (DirectoryExists(path)) return {L"", true};
  // Only a non-empty path that is neither drive nor share blocks the wizard, e.g. "/srv/web"; an
  // empty missing path falls through to the will-be-created status with true.
  if (!path.empty() && !IsDriveOrSharePath(path)) return {kDrivePathExpected, false};
  return {kWillBeCreated, true};
}

// Every page procedure returns FALSE at once when this yields nullptr.
AddSiteWizard *Wizard(HWND page, UINT message, LPARAM lParam) {
  return PageContext<AddSiteWizard>(page, message, lParam);
}

// Only a WM_NOTIFY lParam points to an NMHDR; any other message gives 0, which none of the PSN_
// cases below matches.
UINT NotificationCode(UINT message, LPARAM lParam) {
  return message == WM_NOTIFY ? reinterpret_cast<const NMHDR *>(lParam)->code : 0;
}

// Any edit control's change counts, whatever its id, so each keystroke re-checks the whole page.
bool IsEditChange(UINT message, WPARAM wParam) {
  return message == WM_COMMAND && HIWORD(wParam) == EN_CHANGE;
}

// A click counts only when it comes from controlId.
bool IsClick(UINT message, WPARAM wParam, int controlId) {
  return message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == controlId;
}

}  // namespace

// Empty for a drive or share path. For "/srv/web" the hint ends "Under Wine, the Linux folder
// /srv/web is Z:\srv\web." after each slash is turned into a backslash; a relative path gets only
// the first sentence.
std::wstring DrivePathHint(const std::wstring &path) {
  if (IsDriveOrSharePath(path)) return L"";
  // Under Wine a Linux path is taken as a folder of the current drive, and
  // only its last level is created.
  std::wstring hint = L"\n\nA drive path (C:\\...) is expected, not \"" + path + L"\".";
  if (!path.empty() && path[0] == L'/') {
    std::wstring onZ = L"Z:" + path;
    for (auto &c : onZ)
      if (c == L'/') c = L'\\';
    hint += L" Under Wine, the Linux folder " + path + L" is " + onZ + L".";
  }
  return hint;
}

// The three statuses are set independently so all show at once; Next needs all three. The binding
// is judged by port and host name together, so an empty host name is allowed.
SiteSettingsCheck CheckSiteSettings(const SiteList &sites, const std::wstring &name,
                                    const std::wstring &port, const std::wstring &hostName,
                                    const std::wstring &webroot) {
  SiteSettingsCheck check{};
  bool nameOk = false, bindingOk = false, webrootOk = false;
  if (name.empty())
    check.nameStatus = L"Required";
  else if (sites.NameInUse(name))
    check.nameStatus = L"Name already in use";
  else
    nameOk = true;
  if (port.empty())
    check.bindingStatus = L"Required";
  else if (sites.BindingInUse(port, hostName))
    check.bindingStatus = L"In Use";
  else
    bindingOk = true;
  // A webroot owned by another site wins over its directory status; an empty webroot is not
  // reported as required here.
  if (sites.WebrootInUse(webroot))
    check.webrootStatus = L"Webroot belongs to another site.";
  else
    std::tie(check.webrootStatus, webrootOk) = MissingDirectoryStatus(webroot);
  check.canContinue = nameOk && bindingOk && webrootOk;
  return check;
}

// An empty temp directory is reported as required before any directory check.
ModuleSettingsCheck CheckModuleSettings(const std::wstring &tempDirectory) {
  if (tempDirectory.empty()) return {L"Required", false};
  auto [status, canContinue] = MissingDirectoryStatus(tempDirectory);
  return {status, canContinue};
}

// Only non-emptiness is checked; no connection is tried.
bool CheckDatabase(const std::wstring &server, const std::wstring &database) {
  return !server.empty() && !database.empty();
}

// The pages CredentialsPage and the review page jump among: Next from either credentials page goes
// straight to review, and Back returns to the auth page, skipping the other credentials page.
const AuthPages AddSiteWizard::kPages = {IDD_SITE_AUTH, IDD_SITE_SQL_CREDENTIALS,
                                         IDD_SITE_AZURE_CREDENTIALS, IDD_SITE_REVIEW};

// Only the first site gets defaults; later sites start empty, and an empty ip is shown like "*".
AddSiteWizard::AddSiteWizard(const SiteList &sites, bool firstSite) : siteList(sites) {
  if (firstSite) {
    name = L"tavrin";
    port = L"8080";
    webroot = g_defaultWebroot;
    tempDirectory = g_defaultTempDirectory;
    ip = L"*";
  }
}

// dialogs, procedures and titles are parallel arrays: entry i of each describes page i, and the 7
// passed below must match their length.
int AddSiteWizard::Run(HINSTANCE instance, HWND owner) {
  static const int dialogs[] = {IDD_SITE_SETTINGS,        IDD_MODULE_SETTINGS,
                                IDD_DATABASE,             IDD_SITE_AUTH,
                                IDD_SITE_SQL_CREDENTIALS, IDD_SITE_AZURE_CREDENTIALS,
                                IDD_SITE_REVIEW};
  static const DLGPROC procedures[] = {SiteSettingsPageProc,   ModuleSettingsPageProc,
                                       DatabasePageProc,       AuthPageProc,
                                       SqlCredentialsPageProc, AzureCredentialsPageProc,
                                       ReviewPageProc};
  static const wchar_t *const titles[] = {L"Site Settings.",
                                          L"Tavrin Settings.",
                                          L"Which SQL Server database should QVS connect to?",
                                          L"How should QVS be authenticated by SQL Server?",
                                          L"Enter SQL Server authentication credentials?",
                                          L"Enter Azure AD authentication credentials?",
                                          L"Review your QVS settings"};
  int result =
      RunWizard(instance, owner, L"Add New QVS Site", dialogs, procedures, titles, 7, this);
  // Thrown here, after RunWizard returns, rather than from a page procedure, so no exception
  // crosses the dialog's message handling.
  failure_.Rethrow();
  return result;
}

IISSite AddSiteWizard::BuildSite() const {
  // 1 only for https with a host name: https with an empty host name, or any http binding, gives
  // 0.
  std::uint32_t sslFlags = protocol == L"https" && !hostName.empty() ? 1 : 0;
  return IISSite(name, ip, hostName, protocol, port, webroot, GetConnectionString(), tempDirectory,
                 sslFlags);
}

// Built from odbc on each call, so the review page shows the credentials as last stored by the
// pages.
std::wstring AddSiteWizard::GetConnectionString() const { return odbc.BuildConnectionString(); }

// When both directories exist the user is not asked at all.
bool AddSiteWizard::ConfirmFinish() const {
  if (DirectoryExists(webroot) && DirectoryExists(tempDirectory)) return true;
  if (ShowMessageBox(nullptr,
                     L"The specified webroot or temp directory does not exist.\n Create them now?",
                     L"Create Directories", MB_YESNO | MB_ICONWARNING) != IDYES)
    return false;
  // Tracks the directory being created so the hint names the one that failed; the webroot is
  // created first, and its failure leaves the temp directory untried while anything already
  // created stays.
  const std::wstring *creating = nullptr;
  try {
    for (const std::wstring *directory : {&webroot, &tempDirectory}) {
      creating = directory;
      if (!DirectoryExists(*directory)) CreateDirectoryRecursive(*directory);
    }
  } catch (const QVS::BaseException &e) {
    ShowMessageBox(nullptr, e.message + DrivePathHint(*creating), kErrorBoxTitle, MB_ICONERROR);
    return false;
  }
  return true;
}

// Reads the controls rather than the members, which are only updated when the page is left.
void AddSiteWizard::ValidateSiteSettings(HWND page) const {
  SiteSettingsCheck check =
      CheckSiteSettings(siteList, GetItemText(page, IDC_NAME), GetItemText(page, IDC_PORT),
                        GetItemText(page, IDC_HOST_NAME), GetItemText(page, IDC_WEBROOT));
  SetItemText(page, IDC_NAME_STATUS, check.nameStatus);
  SetItemText(page, IDC_BINDING_STATUS, check.bindingStatus);
  SetItemText(page, IDC_WEBROOT_STATUS, check.webrootStatus);
  // The first page offers no Back.
  SetWizardButtons(page, check.canContinue ? PSWIZB_NEXT : 0);
}

void AddSiteWizard::ValidateModuleSettings(HWND page) const {
  ModuleSettingsCheck check = CheckModuleSettings(GetItemText(page, IDC_TEMP_DIRECTORY));
  SetItemText(page, IDC_TEMP_STATUS, check.status);
  SetWizardButtons(page, check.canContinue ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

void AddSiteWizard::ValidateDatabase(HWND page) const {
  bool ok = CheckDatabase(GetItemText(page, IDC_SERVER), GetItemText(page, IDC_DATABASE));
  SetWizardButtons(page, ok ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

void AddSiteWizard::BrowseWebroot(HWND page) const {
  BrowseFolder(page, IDC_WEBROOT, L"Select Webroot Folder");
}

void AddSiteWizard::BrowseTemp(HWND page) const {
  BrowseFolder(page, IDC_TEMP_DIRECTORY, L"Select Temp Folder");
}

// Only the four status controls get statusColor; any other control returns FALSE and gets the
// default colouring.
INT_PTR AddSiteWizard::OnCtlColorStatic(HDC dc, HWND control) const {
  switch (GetDlgCtrlID(control)) {
    case IDC_NAME_STATUS:
    case IDC_WEBROOT_STATUS:
    case IDC_BINDING_STATUS:
    case IDC_TEMP_STATUS: {
      // The wizard page keeps the text colour only when the page answers
      // with a brush of its own: the default one, with the colour set.
      INT_PTR brush = static_cast<INT_PTR>(DefWindowProcW(
          GetParent(control), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
          reinterpret_cast<LPARAM>(control)));
      SetTextColor(dc, statusColor);
      return brush;
    }
  }
  return FALSE;
}

INT_PTR CALLBACK AddSiteWizard::SiteSettingsPageProc(HWND page, UINT message, WPARAM wParam,
                                                     LPARAM lParam) {
  AddSiteWizard *wizard = Wizard(page, message, lParam);
  if (wizard == nullptr) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      // The combos are filled once per page creation; a failure to list addresses is shown but the
      // page still initialises.
      SendDlgItemMessageW(page, IDC_BINDING_TYPE, CB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(L"http"));
      SendDlgItemMessageW(page, IDC_BINDING_TYPE, CB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(L"https"));
      try {
        MainDialog::FillIpCombo(page);
      } catch (const QVS::BaseException &e) {
        ShowMessageBox(page, e.message, kErrorBoxTitle, MB_ICONERROR);
      }
      return TRUE;
    case WM_CTLCOLORSTATIC:
      return wizard->OnCtlColorStatic(reinterpret_cast<HDC>(wParam),
                                      reinterpret_cast<HWND>(lParam));
  }
  if (IsClick(message, wParam, IDC_BROWSE_WEBROOT)) {
    wizard->BrowseWebroot(page);
    return TRUE;
  }
  if (IsEditChange(message, wParam)) {
    wizard->ValidateSiteSettings(page);
    return TRUE;
  }
  switch (NotificationCode(message, lParam)) {
    case PSN_SETACTIVE: {
      SetItemText(page, IDC_NAME, wizard->name);
      SetItemText(page, IDC_HOST_NAME, wizard->hostName);
      SetItemText(page, IDC_PORT, wizard->port);
      SetItemText(page, IDC_WEBROOT, wizard->webroot);
      // "*" and an empty ip are both shown as kAllUnassigned.
      const std::wstring ip = wizard->ip == L"*" || wizard->ip.empty() ? kAllUnassigned : wizard->ip;
      // Only a listed address equal to the text is selected: selecting by prefix would turn
      // a typed "192.0.2" into the first listed address that starts with it.
      LRESULT listed = SendDlgItemMessageW(page, IDC_IP_ADDRESS, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                           reinterpret_cast<LPARAM>(ip.c_str()));
      // Without an exact match the selection is cleared (-1) and the ip is put in as typed text
      // instead.
      SendDlgItemMessageW(page, IDC_IP_ADDRESS, CB_SETCURSEL, listed == CB_ERR ? static_cast<WPARAM>(-1) : listed, 0);
      if (listed == CB_ERR) SetItemText(page, IDC_IP_ADDRESS, ip);
      SendDlgItemMessageW(page, IDC_BINDING_TYPE, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                          reinterpret_cast<LPARAM>(wizard->protocol.c_str()));
      wizard->ValidateSiteSettings(page);
      // 0 accepts the activation; FALSE on PSN_KILLACTIVE lets the page be left, after the members
      // are stored.
      return SetPageResult(page, 0);
    }
    case PSN_KILLACTIVE:
      wizard->name = GetItemText(page, IDC_NAME);
      wizard->hostName = GetItemText(page, IDC_HOST_NAME);
      wizard->port = GetItemText(page, IDC_PORT);
      wizard->webroot = GetItemText(page, IDC_WEBROOT);
      // The ip comes from GetSelectedIp, not the combo's raw text.
      wizard->ip = MainDialog::GetSelectedIp(page);
      wizard->protocol = GetItemText(page, IDC_BINDING_TYPE);
      return SetPageResult(page, FALSE);
  }
  return FALSE;
}

INT_PTR CALLBACK AddSiteWizard::ModuleSettingsPageProc(HWND page, UINT message, WPARAM wParam,
                                                       LPARAM lParam) {
  AddSiteWizard *wizard = Wizard(page, message, lParam);
  if (wizard == nullptr) return FALSE;
  // The module page has a single status control, filled by ValidateModuleSettings on activation.
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_CTLCOLORSTATIC)
    return wizard->OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
  if (IsClick(message, wParam, IDC_BROWSE_TEMP_WIZARD)) {
    wizard->BrowseTemp(page);
    return TRUE;
  }
  if (IsEditChange(message, wParam)) {
    wizard->ValidateModuleSettings(page);
    return TRUE;
  }
  switch (NotificationCode(message, lParam)) {
    case PSN_SETACTIVE:
      SetItemText(page, IDC_TEMP_DIRECTORY, wizard->tempDirectory);
      wizard->ValidateModuleSettings(page);
      return SetPageResult(page, 0);
    case PSN_KILLACTIVE:
      wizard->tempDirectory = GetItemText(page, IDC_TEMP_DIRECTORY);
      return SetPageResult(page, FALSE);
  }
  return FALSE;
}

INT_PTR CALLBACK AddSiteWizard::DatabasePageProc(HWND page, UINT message, WPARAM wParam,
                                                 LPARAM lParam) {
  AddSiteWizard *wizard = Wizard(page, message, lParam);
  if (wizard == nullptr) return FALSE;
  // The database page has no status controls, so WM_CTLCOLORSTATIC is left to the default.
  if (message == WM_INITDIALOG) return TRUE;
  if (IsEditChange(message, wParam)) {
    wizard->ValidateDatabase(page);
    return TRUE;
  }
  switch (NotificationCode(message, lParam)) {
    case PSN_SETACTIVE:
      SetItemText(page, IDC_SERVER, wizard->odbc.server);
      SetItemText(page, IDC_DATABASE, wizard->odbc.database);
      wizard->ValidateDatabase(page);
      return SetPageResult(page, 0);
    case PSN_KILLACTIVE:
      wizard->odbc.server = GetItemText(page, IDC_SERVER);
      wizard->odbc.database = GetItemText(page, IDC_DATABASE);
      return SetPageResult(page, FALSE);
  }
  return FALSE;
}

INT_PTR CALLBACK AddSiteWizard::AuthPageProc(HWND page, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  AddSiteWizard *wizard = Wizard(page, message, lParam);
  if (wizard == nullptr) return FALSE;
  // The auth page's choice is stored in odbc.authKind, which later decides the page before review;
  // kept failures go to failure_.
  return AuthPageMessage(page, message, wParam, lParam, kPages, IDC_WARNING_ICON_SITE_AUTH,
                         wizard->odbc.authKind, wizard->failure_);
}

// Shared by the SQL and Azure pages; both store into odbc.user and odbc.password, so credentials
// typed on one show on the other. Next needs a user name; the password may be empty.
INT_PTR AddSiteWizard::CredentialsPage(HWND page, UINT message, WPARAM wParam, LPARAM lParam,
                                       int userId, int passwordId) {
  AddSiteWizard *wizard = Wizard(page, message, lParam);
  if (wizard == nullptr) return FALSE;
  auto setButtons = [&] {
    SetWizardButtons(page,
                     GetItemText(page, userId).empty() ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);
  };
  if (message == WM_INITDIALOG) {
    try {
      // A failure to set the icon is kept in failure_ for Run instead of escaping the dialog
      // procedure; the page still opens.
      SetWarningIcon(page, IDC_WARNING_ICON_CREDENTIALS);
    } catch (const QVS::BaseException &) {
      wizard->failure_.Keep(page);
    }
    return TRUE;
  }
  if (IsEditChange(message, wParam)) {
    setButtons();
    return TRUE;
  }
  switch (NotificationCode(message, lParam)) {
    case PSN_SETACTIVE:
      SetItemText(page, userId, wizard->odbc.user);
      SetItemText(page, passwordId, wizard->odbc.password);
      setButtons();
      return SetPageResult(page, 0);
    case PSN_KILLACTIVE:
      wizard->odbc.user = GetItemText(page, userId);
      wizard->odbc.password = GetItemText(page, passwordId);
      return SetPageResult(page, FALSE);
    // Returning a page id makes the sheet jump to that page instead of the next one in order.
    case PSN_WIZNEXT:
      return SetPageResult(page, kPages.review);
    case PSN_WIZBACK:
      return SetPageResult(page, kPages.auth);
  }
  return FALSE;
}

INT_PTR CALLBACK AddSiteWizard::SqlCredentialsPageProc(HWND page, UINT message, WPARAM wParam,
                                                       LPARAM lParam) {
  return CredentialsPage(page, message, wParam, lParam, IDC_SQL_USER, IDC_SQL_PASSWORD);
}

INT_PTR CALLBACK AddSiteWizard::AzureCredentialsPageProc(HWND page, UINT message, WPARAM wParam,
                                                         LPARAM lParam) {
  return CredentialsPage(page, message, wParam, lParam, IDC_AZURE_USER, IDC_AZURE_PASSWORD);
}

INT_PTR CALLBACK AddSiteWizard::ReviewPageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
  AddSiteWizard *wizard = Wizard(page, message, lParam);
  if (wizard == nullptr) return FALSE;
  if (message == WM_INITDIALOG) return TRUE;
  switch (NotificationCode(message, lParam)) {
    case PSN_SETACTIVE: {
      // The earlier pages have stored their controls on leaving, so the site is built from the
      // members as they now stand.
      IISSite site = wizard->BuildSite();
      SetItemText(page, IDC_NAME, site.name);
      SetItemText(page, IDC_WEBROOT, site.webroot);
      SetItemText(page, IDC_BINDING, BindingText(site));
      SetItemText(page, IDC_CONNECTION_STRING, wizard->GetConnectionString());
      SetItemText(page, IDC_TEMP_DIRECTORY, site.tempDirectory);
      SetWizardButtons(page, PSWIZB_BACK | PSWIZB_FINISH);
      return SetPageResult(page, 0);
    }
    case PSN_WIZBACK:
      // Back returns to whichever page precedes review for the chosen authKind.
      return SetPageResult(page, PageBeforeReview(kPages, wizard->odbc.authKind));
    case PSN_WIZFINISH:
      // TRUE keeps the sheet open when the user declines to create the directories or their
      // creation fails.
      return SetPageResult(page, wizard->ConfirmFinish() ? FALSE : TRUE);
  }
  return FALSE;
}
