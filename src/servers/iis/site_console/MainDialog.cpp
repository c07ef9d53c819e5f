/*
 * Runs a one-page property sheet that lists the sites held in `sites` and shows the selected one's
 * details. Only module sites may have their connection string and temp directory edited; Apply
 * writes them back through SiteList::UpdateSettings. The list view is virtual: rows are inserted
 * without text, and LVN_GETDISPINFOW fetches each row's text from SiteList by position.
 * SitesPageProc recovers the MainDialog from the page and sends each message to a member handler.
 * Run must set instance_ before the sheet creates the page, because the handlers load strings and
 * start wizards with it.
 */
#include "MainDialog.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <commctrl.h>

#include "AddSiteWizard.h"
#include "Helpers.h"
#include "OdbcWizard.h"
#include "WizardPages.h"
#include "resource.h"

// Combo text that stands for the IP "*"; GetSelectedIp maps it back to "*".
const wchar_t kAllUnassigned[] = L"All Unassigned";

namespace {

const wchar_t kDirectoryMissing[] = L"Directory does not exist.";

// Shows the wait cursor for the life of the object.
class WaitCursor {
 public:
  // SetCursor returns the cursor it replaces, and the destructor restores it, so a return or a
  // throw inside the scope also ends the wait cursor.
  WaitCursor() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
  ~WaitCursor() { SetCursor(previous_); }

 private:
  HCURSOR previous_;
};

void ShowError(HWND owner, const QVS::BaseException &e) {
  ShowMessageBox(owner, e.message, kErrorBoxTitle, MB_ICONERROR);
}

HWND List(HWND page) { return GetDlgItem(page, IDC_SITE_LIST); }

}  // namespace

// The binding text with the protocol appended in parentheses.
std::wstring BindingText(const IISSite &site) {
  return site.GetBindingInformation() + L" (" + site.protocol + L")";
}

// Substring tests that drop loopback (127.0.0.x) and link-local (169.254.x) addresses from the
// choices.
bool IsOfferedAddress(const std::string &address) {
  return address.find("127.0.0.") == std::string::npos &&
         address.find("169.254.") == std::string::npos;
}

// Uses two calls: the first, with no buffer, must report ERROR_BUFFER_OVERFLOW and the needed
// size, and any other result throws. If the adapters grow between the calls, the second call
// overflows and throws. Any other non-success result yields an empty list rather than an error.
std::vector<std::wstring> ListIPv4Addresses() {
  const ULONG flags = GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 0;
  if (GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW)
    throw QVS::ApplicationException(kErrorNetworkAdapters, L"Failure listing network adapters");
  HANDLE heap = GetProcessHeap();
  auto *adapters = static_cast<IP_ADAPTER_ADDRESSES *>(HeapAlloc(heap, 0, size));
  if (adapters == nullptr)
    throw QVS::ApplicationException(kErrorNetworkAdapters, L"Memory allocation failed");
  std::vector<std::wstring> addresses;
  ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr, adapters, &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    HeapFree(heap, 0, adapters);
    throw QVS::ApplicationException(kErrorNetworkAdapters, L"Buffer overflow");
  }
  if (result == NO_ERROR) {
    for (auto *adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
      for (auto *unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        // A zeroed buffer, so the text is empty if getnameinfo writes nothing.
        char host[512] = {};
        getnameinfo(unicast->Address.lpSockaddr, unicast->Address.iSockaddrLength, host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST);
        if (IsOfferedAddress(host)) addresses.push_back(Utf8ToUtf16(host));
      }
    }
  }
  HeapFree(heap, 0, adapters);
  return addresses;
}

BOOL MainDialog::FillIpCombo(HWND dialog) {
  // "All Unassigned" goes in first, so that it stays offered when the
  // adapters cannot be listed.
  SendDlgItemMessageW(dialog, IDC_IP_ADDRESS, CB_ADDSTRING, 0,
                      reinterpret_cast<LPARAM>(kAllUnassigned));
  // ListIPv4Addresses may throw here, after the "All Unassigned" entry has been added; the
  // exception is not caught in this method.
  for (const auto &address : ListIPv4Addresses())
    SendDlgItemMessageW(dialog, IDC_IP_ADDRESS, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(address.c_str()));
  // A start index of -1 searches the whole list for a matching entry and selects it.
  SendDlgItemMessageW(dialog, IDC_IP_ADDRESS, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                      reinterpret_cast<LPARAM>(kAllUnassigned));
  return TRUE;
}

std::wstring MainDialog::GetSelectedIp(HWND dialog) {
  std::wstring text = GetItemText(dialog, IDC_IP_ADDRESS);
  return text == kAllUnassigned ? L"*" : text;
}

// The page's lParam carries this object, so that PageContext can find it in SitesPageProc.
// PropertySheetW returns -1 on failure and a positive value when changes were applied.
bool MainDialog::Run(HINSTANCE instance) {
  instance_ = instance;
  PROPSHEETPAGEW page = {};
  page.dwSize = sizeof page;
  page.dwFlags = PSP_USETITLE;
  page.hInstance = instance;
  page.pszTemplate = MAKEINTRESOURCEW(IDD_SITES_PAGE);
  page.pfnDlgProc = SitesPageProc;
  page.pszTitle = L"Sites";
  page.lParam = reinterpret_cast<LPARAM>(this);
  PROPSHEETHEADERW header = {};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_PROPSHEETPAGE | PSH_PROPTITLE | PSH_USEHICON | PSH_NOCONTEXTHELP;
  header.hInstance = instance;
  header.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SITE_CONSOLE));
  header.pszCaption = L"Tavrin Server";
  header.nPages = 1;
  header.ppsp = &page;
  INT_PTR result = PropertySheetW(&header);
  if (result == -1)
    throw QVS::WindowsException(GetLastError(), kSystemCallFailed, __FILE__, __LINE__);
  return result > 0;
}

INT_PTR CALLBACK MainDialog::SitesPageProc(HWND page, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
  // While this yields null, every message is left to default handling.
  auto *dialog = PageContext<MainDialog>(page, message, lParam);
  if (dialog == nullptr) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      dialog->OnInitPage(page);
      return TRUE;
    case WM_NOTIFY:
      return dialog->OnNotify(page, reinterpret_cast<const NMHDR *>(lParam));
    case WM_CTLCOLORSTATIC:
      return dialog->OnCtlColorStatic(reinterpret_cast<HDC>(wParam),
                                      reinterpret_cast<HWND>(lParam));
    case WM_COMMAND:
      // Any edit control's change re-checks the panel against the stored record.
      if (HIWORD(wParam) == EN_CHANGE) {
        dialog->OnEditChange(page);
        return TRUE;
      }
      if (HIWORD(wParam) != BN_CLICKED) return FALSE;
      switch (LOWORD(wParam)) {
        case IDC_ADD_SITE:
          dialog->OnAddSite(page, false, nullptr);
          return TRUE;
        case IDC_BUILD_CONNECTION_STRING:
          dialog->OnBuildConnectionString(page);
          return TRUE;
        case IDC_BROWSE_TEMP:
          dialog->OnBrowseTemp(page);
          return TRUE;
        case IDC_REFRESH:
          dialog->OnRefresh(page);
          return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

INT_PTR MainDialog::OnNotify(HWND page, const NMHDR *notification) {
  switch (notification->code) {
    case PSN_APPLY:
      return OnApply(page);
    case PSN_KILLACTIVE:
      return OnKillActive(page);
    // Rows carry LPSTR_TEXTCALLBACKW, so their text is supplied here by row number. The name
    // pointer refers into the record held in `sites`, so it stays valid only while that record is
    // not replaced or removed.
    case LVN_GETDISPINFOW: {
      auto *info = const_cast<NMLVDISPINFOW *>(reinterpret_cast<const NMLVDISPINFOW *>(notification));
      if ((info->item.mask & LVIF_TEXT) == 0 || info->item.iItem < 0) return TRUE;
      IISSite &site = sites.GetByIndex(static_cast<std::uint32_t>(info->item.iItem));
      if (info->item.iSubItem == 0)
        info->item.pszText = site.name.data();
      else
        info->item.pszText = const_cast<LPWSTR>(site.isModuleSite ? L"Yes" : L"No");
      return TRUE;
    }
    // SelectedPosition is -1 when nothing is selected, which clears the panel.
    case LVN_ITEMCHANGED:
    case LVN_ITEMACTIVATE:
      if (notification->idFrom != IDC_SITE_LIST) return FALSE;
      {
        int position = SelectedPosition(page);
        ShowSiteDetails(page, position < 0 ? nullptr
                                           : &sites.GetByIndex(static_cast<std::uint32_t>(position)));
      }
      return TRUE;
    // The add-site control may also report NM_CLICK; it takes the same path as the button.
    case NM_CLICK:
      if (notification->idFrom != IDC_ADD_SITE) return FALSE;
      OnAddSite(page, false, nullptr);
      return TRUE;
  }
  return FALSE;
}

// Sets only the text colour of the temp status; returning FALSE leaves the background to default
// handling.
INT_PTR MainDialog::OnCtlColorStatic(HDC dc, HWND control) const {
  if (GetDlgCtrlID(control) == IDC_TEMP_STATUS) SetTextColor(dc, statusColor_);
  return FALSE;
}

// Builds two 150-pixel columns titled from the string table. A failed insert returns false, and
// OnInitPage then stops filling the page.
bool MainDialog::InitListColumns(HWND page) {
  HWND list = List(page);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
               LVS_EX_FULLROWSELECT | LVS_EX_ONECLICKACTIVATE);
  for (int column = 0; column < 2; ++column) {
    wchar_t title[256] = {};
    LoadStringW(instance_, column == 0 ? IDS_COLUMN_SITE_NAME : IDS_COLUMN_ENABLED, title, 256);
    LVCOLUMNW lvColumn = {};
    lvColumn.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    lvColumn.fmt = LVCFMT_LEFT;
    lvColumn.cx = 150;
    lvColumn.pszText = title;
    lvColumn.iSubItem = column;
    if (SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                     reinterpret_cast<LPARAM>(&lvColumn)) == -1)
      return false;
  }
  return true;
}

// Inserts one row per site, positions 0 to Count-1. The rows' text comes later through
// LVN_GETDISPINFOW, which looks each position up in sites' index.
bool MainDialog::RefreshList(HWND page) {
  HWND list = List(page);
  SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  for (size_t position = 0; position < sites.Count(); ++position) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(position);
    item.pszText = LPSTR_TEXTCALLBACKW;
    if (SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)) == -1)
      return false;
  }
  return true;
}

// Searching from -1 finds the first selected row; the result is -1 when none is selected.
int MainDialog::SelectedPosition(HWND page) const {
  return static_cast<int>(
      SendMessageW(List(page), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

// With no site, or a site that is not a module site, the editable fields become read-only and
// their buttons are disabled.
void MainDialog::ShowSiteDetails(HWND page, const IISSite *site) {
  bool readOnly = site == nullptr || !site->isModuleSite;
  SetItemText(page, IDC_SITE_NAME, site != nullptr ? site->name : L"");
  SetItemText(page, IDC_BINDING, site != nullptr ? BindingText(*site) : L"");
  SetItemText(page, IDC_SITE_WEBROOT, site != nullptr ? site->webroot : L"");
  SetItemText(page, IDC_CONNECTION_STRING, site != nullptr ? site->odbcConnectionString : L"");
  SetItemText(page, IDC_TEMP_DIRECTORY, site != nullptr ? site->tempDirectory : L"");
  SendDlgItemMessageW(page, IDC_CONNECTION_STRING, EM_SETREADONLY, readOnly, 0);
  SendDlgItemMessageW(page, IDC_TEMP_DIRECTORY, EM_SETREADONLY, readOnly, 0);
  EnableWindow(GetDlgItem(page, IDC_BUILD_CONNECTION_STRING), !readOnly);
  EnableWindow(GetDlgItem(page, IDC_BROWSE_TEMP), !readOnly);
}

void MainDialog::OnInitPage(HWND page) {
  try {
    ShowSiteDetails(page, nullptr);
    {
      // The wait cursor's scope ends before the selection and any wizard, so it lasts only while
      // the list is built.
      WaitCursor wait;
      if (!InitListColumns(page) || !RefreshList(page)) return;
    }
    ShowSiteDetails(page, nullptr);
    SendDlgItemMessageW(page, IDC_CONNECTION_STRING, EM_SETWORDBREAKPROC, 0,
                        reinterpret_cast<LPARAM>(BraceWordBreakProc));
    // Selecting the first module site fires LVN_ITEMCHANGED, which fills the panel with that site.
    for (size_t position = 0; position < sites.Count(); ++position) {
      if (sites.GetByIndex(static_cast<std::uint32_t>(position)).isModuleSite) {
        LVITEMW item = {};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(List(page), LVM_SETITEMSTATE, position, reinterpret_cast<LPARAM>(&item));
        return;
      }
    }
    // A configuration that cannot be read would fail the new site only at
    // Finish: say why now. Refresh and "Add Tavrin Site" remain.
    if (sites.readFailure) {
      ShowError(page, *sites.readFailure);
      return;
    }
    // With no module site and a readable configuration, the add-site wizard opens straight away as
    // the first site, and the page owns any error box.
    OnAddSite(page, true, page);
  } catch (const QVS::BaseException &e) {
    ShowError(page, e);
  }
}

// Run returning 0 means the wizard was cancelled, and nothing changes. The button path passes a
// null errorOwner.
void MainDialog::OnAddSite(HWND page, bool firstSite, HWND errorOwner) {
  try {
    AddSiteWizard wizard(sites, firstSite);
    if (wizard.Run(instance_, GetParent(page)) == 0) return;
    sites.AddSite(wizard.BuildSite());
    RefreshList(page);
  } catch (const QVS::BaseException &e) {
    ShowError(errorOwner, e);
  }
}

// Copies the selected record and overlays the two editable fields. Callers reach this only with a
// selection: IsSelectedSiteEdited checks for one first, and OnApply calls this only after that
// check has returned true.
IISSite MainDialog::ReadPanel(HWND page) {
  IISSite site = sites.GetByIndex(static_cast<std::uint32_t>(SelectedPosition(page)));
  site.odbcConnectionString = GetItemText(page, IDC_CONNECTION_STRING);
  site.tempDirectory = GetItemText(page, IDC_TEMP_DIRECTORY);
  return site;
}

bool MainDialog::IsSelectedSiteEdited(HWND page) {
  int position = SelectedPosition(page);
  if (position < 0) return false;
  // The comparison ignores appPool and isModuleSite, and every other field is copied from the
  // record, so only the two edited fields can differ.
  return !(ReadPanel(page) == sites.GetByIndex(static_cast<std::uint32_t>(position)));
}

// A missing temp directory forces "unchanged", so Apply stays disabled, and shows a red message.
// For example, typing a path that does not exist disables Apply even when the text differs from
// the stored one.
void MainDialog::OnEditChange(HWND page) {
  HWND sheet = GetParent(page);
  try {
    if (SelectedPosition(page) < 0) {
      SendMessageW(sheet, PSM_UNCHANGED, reinterpret_cast<WPARAM>(page), 0);
      return;
    }
    bool changed = IsSelectedSiteEdited(page);
    if (!DirectoryExists(GetItemText(page, IDC_TEMP_DIRECTORY))) {
      changed = false;
      statusColor_ = RGB(255, 0, 0);
      SetItemText(page, IDC_TEMP_STATUS, kDirectoryMissing);
    } else {
      SetItemText(page, IDC_TEMP_STATUS, L"");
    }
    SendMessageW(sheet, changed ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(page), 0);
  } catch (const QVS::BaseException &e) {
    ShowError(page, e);
  }
}

// PSN_KILLACTIVE arrives before PSN_APPLY when the user presses OK or Apply. Returning TRUE keeps
// the page active, which blocks apply while a module site's temp directory is missing.
INT_PTR MainDialog::OnKillActive(HWND page) {
  int position = SelectedPosition(page);
  BOOL keepPage = FALSE;
  if (position >= 0 && sites.GetByIndex(static_cast<std::uint32_t>(position)).isModuleSite &&
      !DirectoryExists(GetItemText(page, IDC_TEMP_DIRECTORY)))
    keepPage = TRUE;
  return SetPageResult(page, keepPage);
}

// Writes only when the panel differs from the record. A failure keeps the sheet open through
// PSNRET_INVALID.
INT_PTR MainDialog::OnApply(HWND page) {
  try {
    if (IsSelectedSiteEdited(page)) {
      WaitCursor wait;
      sites.UpdateSettings(ReadPanel(page));
    }
    return SetPageResult(page, PSNRET_NOERROR);
  } catch (const QVS::BaseException &e) {
    ShowError(page, e);
    return SetPageResult(page, PSNRET_INVALID);
  }
}

void MainDialog::OnBuildConnectionString(HWND page) {
  try {
    // A new OdbcSettings each time, so the ODBC wizard starts blank; a non-zero result replaces
    // the connection string text.
    OdbcSettings model;
    if (OdbcWizard::Run(model, instance_, GetParent(page)) != 0)
      SetItemText(page, IDC_CONNECTION_STRING, OdbcWizard::GetConnectionString(model));
  } catch (const QVS::BaseException &e) {
    ShowError(page, e);
  }
}

void MainDialog::OnBrowseTemp(HWND page) {
  BrowseFolder(page, IDC_TEMP_DIRECTORY, L"Select Temp Folder");
}

void MainDialog::OnRefresh(HWND page) {
  try {
    // Load's result is not checked here. The rows are rebuilt and the panel is cleared, because
    // positions may now name different sites.
    sites.Load();
    RefreshList(page);
    ShowSiteDetails(page, nullptr);
  } catch (const QVS::BaseException &e) {
    ShowError(page, e);
  }
}
