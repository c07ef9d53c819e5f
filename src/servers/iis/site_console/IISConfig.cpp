/*
 * Reads and edits the IIS application host configuration through the COM admin managers. Callers
 * open a read-only or writable Manager, get a section at a configuration path, walk or change its
 * elements, collections and properties, and call CommitChanges to write the edits. Changes made
 * through one Manager stay pending until that Manager commits, so several steps can be saved in a
 * single commit. Failed calls are raised as QVS exceptions. The higher-level steps (CreateAppPool,
 * CreateSite, ConfigureSite, PruneHandlers, the deletes) build each site's pool, site entry,
 * module, handlers and tavrin settings out of these helpers.
 */
#include "IISConfig.h"

#include <array>

#include "Helpers.h"
#include "IISSite.h"

namespace IISConfig {

// Root configuration path; a site's own path is this plus "/" and the site name (see SitePath).
const wchar_t kApphostPath[] = L"MACHINE/WEBROOT/APPHOST";

namespace {

// HRESULT that GetOptionalProperty treats as "the element has no such attribute", returning an
// empty Property instead of throwing.
constexpr HRESULT kNoSuchAttribute = static_cast<HRESULT>(0x80070585);
// Name given to the module entry and put in every handler's modules attribute; IsModuleSite looks
// for it to recognise a site.
const wchar_t kModuleName[] = L"tavrin";
// Shared by the module entry and the handlers that ConfigureSite adds.
const wchar_t kPreCondition[] = L"integratedMode,bitness64";

// A BSTR owned for the duration of one call.
class Bstr {
 public:
  // Copies the whole wstring by length, so embedded nulls are kept; a failed allocation is raised
  // as E_OUTOFMEMORY rather than passing a null BSTR to COM.
  explicit Bstr(const std::wstring &text)
      : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
    if (b_ == nullptr) CHECK_HRESULT(E_OUTOFMEMORY);
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
  // Implicit conversion lets a temporary Bstr be passed straight as a BSTR argument; it is freed
  // at the end of the full expression, after the call returns.
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

// Owns a VARIANT, and VariantClear in the destructor frees whatever it holds, including a BSTR put
// into bstrVal by hand (as DeleteCollectionElement and SetStringValue do).
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant &) = delete;
  Variant &operator=(const Variant &) = delete;
};

void SetProperty(const Element &element, const std::wstring &name, const std::wstring &text) {
  SetStringValue(GetProperty(element, name), text);
}

void SetProperty(const Element &element, const std::wstring &name, std::uint32_t value) {
  SetUIntValue(GetProperty(element, name), value);
}

// A failed call of an admin manager: its own description of the failure
// (the configuration file it could not read, for one) when it gives one,
// else the generic text.
void CheckAdminCall(HRESULT hr, IUnknown *manager, REFIID iid, const char *sourceFile, int line) {
  // Nothing to report on success, so the COM error-info lookup is skipped.
  if (SUCCEEDED(hr)) return;
  std::wstring description;
  ComRef<ISupportErrorInfo> support;
  ComRef<IErrorInfo> info;
  BSTR text = nullptr;
  // Each test must pass before the next runs: the manager has to expose ISupportErrorInfo, say it
  // sets error info for this interface, and the thread must hold an error object with a non-null
  // description. GetErrorInfo also clears the thread's error object.
  if (SUCCEEDED(manager->QueryInterface(IID_ISupportErrorInfo,
                                        reinterpret_cast<void **>(support.put()))) &&
      support->InterfaceSupportsErrorInfo(iid) == S_OK && GetErrorInfo(0, info.put()) == S_OK &&
      SUCCEEDED(info->GetDescription(&text)) && text != nullptr) {
    description.assign(text, SysStringLen(text));
    SysFreeString(text);
  }
  // An empty description, meaning none was found, falls back to kSystemCallFailed; the HRESULT is
  // kept as the exception code either way.
  throw QVS::WindowsException(static_cast<std::uint32_t>(hr),
                              description.empty() ? kSystemCallFailed : description, sourceFile,
                              line);
}

// Builds a handler entry that is not yet in the collection; the caller adds it with
// AddCollectionElement at the position it wants. The path doubles as the handler name, so "/pull"
// and "/push" can later be found by name. Only requireScript adds the requireAccess attribute.
Element CreateHandler(const Element &handlers, const std::wstring &path, bool requireScript) {
  Element handler = CreateCollectionElement(handlers, L"");
  SetProperty(handler, L"name", path);
  SetProperty(handler, L"path", path);
  SetProperty(handler, L"preCondition", kPreCondition);
  SetProperty(handler, L"verb", L"*");
  SetProperty(handler, L"modules", kModuleName);
  if (requireScript) SetProperty(handler, L"requireAccess", L"Script");
  SetProperty(handler, L"resourceType", L"Unspecified");
  return handler;
}

// Removes the named item of a section at APPHOST when it is there.
void DeleteNamedItem(const std::wstring &section, const std::wstring &name) {
  // Writes go to APPHOST, the level where sites and pools are defined.
  Manager manager = CreateAdminManager(kApphostPath);
  Element items = GetAdminSection(manager, section, kApphostPath);
  // A missing name is not an error: the commit still runs and leaves the configuration unchanged.
  // CollectionContains matches names without regard to case.
  if (CollectionContains(items, name)) DeleteCollectionElement(items, name);
  CommitChanges(manager);
}

}  // namespace

// For example a site "shop" gives "MACHINE/WEBROOT/APPHOST/shop".
std::wstring SitePath(const std::wstring &siteName) {
  return std::wstring(kApphostPath) + L"/" + siteName;
}

// Read-only manager with no commit path; CommitChanges cannot succeed on it, since it will not
// provide IAppHostWritableAdminManager.
Manager CreateAdminManager() {
  Manager manager;
  CHECK_HRESULT(CoCreateInstance(CLSID_AppHostAdminManager, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IAppHostAdminManager,
                                 reinterpret_cast<void **>(manager.put())));
  return manager;
}

// Writable manager whose commits go to commitPath, returned as the base interface so callers
// handle both kinds of manager the same way.
Manager CreateAdminManager(const std::wstring &commitPath) {
  ComRef<IAppHostWritableAdminManager> writable;
  CHECK_HRESULT(CoCreateInstance(CLSID_AppHostWritableAdminManager, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IAppHostWritableAdminManager,
                                 reinterpret_cast<void **>(writable.put())));
  CHECK_HRESULT(writable->put_CommitPath(Bstr(commitPath)));
  IAppHostAdminManager *base = writable.get();
  // Gives the returned Manager a reference of its own beside the one writable holds, so the object
  // stays alive after writable goes out of scope.
  base->AddRef();
  return Manager(base);
}

// Errors go through CheckAdminCall, so a configuration file that cannot be read or parsed is
// reported with the manager's own description.
Element GetAdminSection(const Manager &manager, const std::wstring &section,
                        const std::wstring &path) {
  Element element;
  CheckAdminCall(manager->GetAdminSection(Bstr(section), Bstr(path), element.put()),
                 manager.get(), IID_IAppHostAdminManager, __FILE__, __LINE__);
  return element;
}

// Works only on a manager made by CreateAdminManager(commitPath): the QueryInterface fails for a
// read-only one. Every pending change made through this manager is written in one commit.
void CommitChanges(const Manager &manager) {
  ComRef<IAppHostWritableAdminManager> writable;
  CHECK_HRESULT(manager->QueryInterface(IID_IAppHostWritableAdminManager,
                                        reinterpret_cast<void **>(writable.put())));
  CheckAdminCall(writable->CommitChanges(), writable.get(), IID_IAppHostWritableAdminManager,
                 __FILE__, __LINE__);
}

Element GetChildElement(const Element &element, const std::wstring &childName) {
  Element child;
  CHECK_HRESULT(element->GetElementByName(Bstr(childName), child.put()));
  return child;
}

// The element's items as a collection; most helpers below call this again on each use instead of
// holding on to it.
Collection GetCollection(const Element &element) {
  Collection collection;
  CHECK_HRESULT(element->get_Collection(collection.put()));
  return collection;
}

namespace {

// A VT_UI4 key selects the item by zero-based position rather than by name.
Element ItemAt(const Collection &collection, std::uint32_t index) {
  Variant key;
  key.v.vt = VT_UI4;
  key.v.ulVal = index;
  Element item;
  CHECK_HRESULT(collection->get_Item(key.v, item.put()));
  return item;
}

DWORD CountOf(const Collection &collection) {
  DWORD count = 0;
  CHECK_HRESULT(collection->get_Count(&count));
  return count;
}

}  // namespace

Element GetCollectionItem(const Element &element, std::uint32_t index) {
  return ItemAt(GetCollection(element), index);
}

// Compares the name attribute of each item without regard to letter case, unlike
// FindElementByName, which needs an exact match. An empty collection gives false.
bool CollectionContains(const Element &element, const std::wstring &name) {
  Collection collection = GetCollection(element);
  DWORD count = CountOf(collection);
  for (DWORD i = 0; i < count; ++i)
    if (EqualsIgnoreCase(GetStringProperty(ItemAt(collection, i), L"name"), name)) return true;
  return false;
}

// Returns the first item whose name matches exactly; IsModuleSite relies on the exception thrown
// when none matches.
Element FindElementByName(const Element &element, const std::wstring &name) {
  Collection collection = GetCollection(element);
  DWORD count = CountOf(collection);
  for (DWORD i = 0; i < count; ++i) {
    Element item = ItemAt(collection, i);
    if (GetStringProperty(item, L"name") == name) return item;
  }
  throw QVS::ApplicationException(kErrorElementNotFound,
                                  L"Unable to find IIS config element with: name=" + name);
}

// The new element is detached: it is not in the collection until AddCollectionElement adds it, so
// it can be filled in first.
Element CreateCollectionElement(const Element &element, const std::wstring &elementName) {
  Element created;
  CHECK_HRESULT(GetCollection(element)->CreateNewElement(Bstr(elementName), created.put()));
  return created;
}

// Position -1 appends; any other value is passed on as the insert position, as ConfigureSite does
// with 1.
void AddCollectionElement(const Element &element, Element newElement, int position) {
  CHECK_HRESULT(GetCollection(element)->AddElement(newElement.get(), position));
}

// A VT_BSTR key deletes by name; the key's BSTR is freed by the Variant destructor.
void DeleteCollectionElement(const Element &element, const std::wstring &name) {
  Collection collection = GetCollection(element);
  Variant key;
  key.v.vt = VT_BSTR;
  key.v.bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  if (key.v.bstrVal == nullptr) CHECK_HRESULT(E_OUTOFMEMORY);
  CHECK_HRESULT(collection->DeleteElement(key.v));
}

// Throws when the element has no attribute of that name; GetOptionalProperty is the variant that
// tolerates absence, for sslFlags only.
Property GetProperty(const Element &element, const std::wstring &attributeName) {
  Property property;
  CHECK_HRESULT(element->GetPropertyByName(Bstr(attributeName), property.put()));
  return property;
}

// Always looks up "sslFlags". An empty Property means the element has no such attribute; callers
// test the result before using it, and any other failure still throws.
Property GetOptionalProperty(const Element &element) {
  Property property;
  HRESULT hr = element->GetPropertyByName(Bstr(L"sslFlags"), property.put());
  if (hr == kNoSuchAttribute) return Property();
  CHECK_HRESULT(hr);
  return property;
}

// attributeName is used only in the error text. A VT_BSTR holding a null pointer is read as an
// empty string.
std::wstring GetStringValue(Property property, const std::wstring &attributeName) {
  Variant value;
  CHECK_HRESULT(property->get_Value(&value.v));
  if (value.v.vt != VT_BSTR)
    throw QVS::ApplicationException(
        kErrorPropertyType, L"IIS property value isn't of expected type 'string': " + attributeName);
  return value.v.bstrVal != nullptr ? std::wstring(value.v.bstrVal, SysStringLen(value.v.bstrVal))
                                    : std::wstring();
}

// Widens 8-, 16- and 32-bit unsigned values to uint32; signed or other types throw, with
// attributeName in the message.
std::uint32_t GetUIntValue(Property property, const std::wstring &attributeName) {
  Variant value;
  CHECK_HRESULT(property->get_Value(&value.v));
  switch (value.v.vt) {
    case VT_UI1: return value.v.bVal;
    case VT_UI2: return value.v.uiVal;
    case VT_UI4: return value.v.ulVal;
    default:
      throw QVS::ApplicationException(
          kErrorPropertyType,
          L"IIS property value isn't of expected type 'unsigned int': " + attributeName);
  }
}

std::wstring GetStringProperty(const Element &element, const std::wstring &attributeName) {
  return GetStringValue(GetProperty(element, attributeName), attributeName);
}

void SetStringValue(Property property, const std::wstring &text) {
  Variant value;
  value.v.vt = VT_BSTR;
  value.v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (value.v.bstrVal == nullptr) CHECK_HRESULT(E_OUTOFMEMORY);
  CHECK_HRESULT(property->put_Value(value.v));
}

void SetUIntValue(Property property, std::uint32_t number) {
  Variant value;
  value.v.vt = VT_UI4;
  value.v.ulVal = number;
  CHECK_HRESULT(property->put_Value(value.v));
}

// A site counts as a module site only when its handlers section has "/pull", "/push" and
// "StaticFile" and its modules section has the tavrin module. Any QVS failure along the way,
// including a section that cannot be read, gives false.
bool IsModuleSite(const Manager &manager, const std::wstring &sitePath) {
  try {
    Element handlers = GetAdminSection(manager, L"system.webServer/handlers", sitePath);
    for (const wchar_t *name : {L"/pull", L"/push", L"StaticFile"}) FindElementByName(handlers, name);
    FindElementByName(GetAdminSection(manager, L"system.webServer/modules", sitePath), kModuleName);
    return true;
  } catch (const QVS::BaseException &) {
    return false;
  }
}

// Scans every site's id and returns one more than the largest; ids 1, 2 and 5 give 6, and an empty
// section gives 1. Gaps are not reused.
std::uint32_t NextSiteId(const Element &sitesSection) {
  Collection sites = GetCollection(sitesSection);
  DWORD count = CountOf(sites);
  std::uint32_t largest = 0;
  for (DWORD i = 0; i < count; ++i) {
    std::uint32_t id = GetUIntValue(GetProperty(ItemAt(sites, i), L"id"), L"id");
    if (id > largest) largest = id;
  }
  return largest + 1;
}

// Adds the pool to the manager's pending changes without committing; CreateSite's commit on the
// same manager writes it together with the site.
void CreateAppPool(const Manager &manager, IISSite &site) {
  try {
    Element pools =
        GetAdminSection(manager, L"system.applicationHost/applicationPools", kApphostPath);
    std::wstring candidate = site.appPool;
    // Adds a number until the name is free (ignoring case): if "shop" and "shop1" are taken the
    // pool becomes "shop2". site.appPool is updated so that CreateSite and a later rollback use
    // the final name.
    for (unsigned n = 1; CollectionContains(pools, candidate); ++n)
      candidate = site.appPool + std::to_wstring(n);
    site.appPool = candidate;
    Element pool = CreateCollectionElement(pools, L"");
    SetProperty(pool, L"name", site.appPool);
    SetProperty(pool, L"enable32BitAppOnWin64", L"False");
    SetProperty(pool, L"managedRuntimeVersion", L"");
    Element processModel = GetChildElement(pool, L"processModel");
    SetProperty(processModel, L"loadUserProfile", L"False");
    SetProperty(processModel, L"identityType", 4u);  // ApplicationPoolIdentity
    AddCollectionElement(pools, std::move(pool), -1);
  } catch (const QVS::BaseException &e) {
    throw QVS::ApplicationException(kErrorSiteCreation,
                                    L"Error Creating Application Pool: " + e.message);
  }
}

void CreateSite(const Manager &manager, const IISSite &site) {
  try {
    Element sites = GetAdminSection(manager, L"system.applicationHost/sites", kApphostPath);
    Element siteElement = CreateCollectionElement(sites, L"site");
    SetProperty(siteElement, L"name", site.name);
    SetProperty(siteElement, L"serverAutoStart", 1u);
    // The id is worked out while the new site is still detached, so it is not counted among the
    // existing sites.
    SetProperty(siteElement, L"id", NextSiteId(sites));

    Element application = CreateCollectionElement(siteElement, L"application");
    SetProperty(application, L"path", L"/");
    SetProperty(application, L"applicationPool", site.appPool);
    Element directory = CreateCollectionElement(application, L"virtualDirectory");
    SetProperty(directory, L"path", L"/");
    SetProperty(directory, L"physicalPath", site.webroot);
    AddCollectionElement(application, std::move(directory), -1);
    AddCollectionElement(siteElement, std::move(application), -1);
    // The site is added to the section before its bindings child is fetched and filled.
    AddCollectionElement(sites, siteElement, -1);

    Element bindings = GetChildElement(siteElement, L"bindings");
    Element binding = CreateCollectionElement(bindings, L"binding");
    SetProperty(binding, L"protocol", site.protocol);
    SetProperty(binding, L"bindingInformation", site.GetBindingInformation());
    // sslFlags is written only where the binding has that attribute; the text is read as a decimal
    // number, and text with no leading digits gives 0.
    if (Property sslFlags = GetOptionalProperty(binding))
      SetUIntValue(std::move(sslFlags),
                   static_cast<std::uint32_t>(std::wcstoul(site.sslFlags.c_str(), nullptr, 10)));
    AddCollectionElement(bindings, std::move(binding), -1);
    // One commit stores both the pool from CreateAppPool and this site. Any failure is rethrown
    // with the site name and without the original message.
    CommitChanges(manager);
  } catch (const QVS::BaseException &) {
    throw QVS::ApplicationException(kErrorSiteCreation, L"Error Creating IIS Site: " + site.name);
  }
}

// Sets up the tavrin module, handlers and settings at the site's own configuration path, so these
// entries belong to the site and not to APPHOST.
void ConfigureSite(const IISSite &site) {
  try {
    std::wstring sitePath = SitePath(site.name);
    Manager manager = CreateAdminManager(sitePath);
    Element modules = GetAdminSection(manager, L"system.webServer/modules", sitePath);
    Element module = CreateCollectionElement(modules, L"");
    SetProperty(module, L"name", kModuleName);
    SetProperty(module, L"preCondition", kPreCondition);
    AddCollectionElement(modules, std::move(module), -1);

    Element handlers = GetAdminSection(manager, L"system.webServer/handlers", sitePath);
    // Both handlers are inserted at position 1, so "/push" ends up ahead of "/pull".
    AddCollectionElement(handlers, CreateHandler(handlers, L"/pull", false), 1);
    AddCollectionElement(handlers, CreateHandler(handlers, L"/push", true), 1);

    SetProperty(GetAdminSection(manager, L"system.webServer/directoryBrowse", sitePath),
                L"enabled", 0u);
    // The module and handlers must be committed before PruneHandlers, which opens the handlers
    // section again through the same manager.
    CommitChanges(manager);

    PruneHandlers(manager, sitePath);

    // Opened only after the module is committed at the site's path.
    Element settings = GetAdminSection(manager, L"tavrin/settings", sitePath);
    SetProperty(settings, L"odbc_connection_string", site.odbcConnectionString);
    SetProperty(settings, L"temp_directory", site.tempDirectory);
    CommitChanges(manager);
  } catch (const QVS::BaseException &e) {
    // The detailed message is shown to the user here because the exception thrown next carries
    // only the site name.
    ShowMessageBox(nullptr, e.message, kErrorBoxTitle, MB_ICONERROR);
    throw QVS::ApplicationException(kErrorSiteCreation, L"Error Configuring IIS Site: " + site.name);
  }
}

// Removes every handler at the site's path except the five kept names, which match exactly, then
// commits.
void PruneHandlers(const Manager &manager, const std::wstring &sitePath) {
  static const std::array<std::wstring, 5> kept = {L"/pull", L"/push", L"StaticFile",
                                                    L"OPTIONSVerbHandler", L"TRACEVerbHandler"};
  Element handlers = GetAdminSection(manager, L"system.webServer/handlers", sitePath);
  Collection collection = GetCollection(handlers);
  DWORD count = CountOf(collection);
  // i advances only past a handler that is kept; a delete moves the next handler into slot i. For
  // [A, StaticFile, B]: A goes, StaticFile moves to 0 and stays, B moves to 1 and goes, leaving
  // count 1.
  for (DWORD i = 0; i < count;) {
    std::wstring name = GetStringProperty(ItemAt(collection, i), L"name");
    bool keep = false;
    for (const auto &k : kept) keep = keep || name == k;
    if (keep) {
      ++i;
      continue;
    }
    Variant position;
    position.v.vt = VT_UI4;
    position.v.ulVal = i;
    // A VT_UI4 key deletes by position.
    CHECK_HRESULT(collection->DeleteElement(position.v));
    // Keeps the bound equal to the collection's shrinking size, so no read goes past the end.
    --count;
  }
  CommitChanges(manager);
}

// Removes the site entry only; its pool is removed separately with DeleteAppPool.
void DeleteSite(const std::wstring &name) {
  DeleteNamedItem(L"system.applicationHost/sites", name);
}

void DeleteAppPool(const std::wstring &name) {
  DeleteNamedItem(L"system.applicationHost/applicationPools", name);
}

}  // namespace IISConfig
