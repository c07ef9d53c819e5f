// Admin managers, elements, collections and properties over ConfigStore.
//
// An element is backed in one of three ways:
// - a section opened by a manager: read through the store's merged view,
//   written through a SectionEditor (writable managers only);
// - an item or child read from a merged section: a read-only snapshot;
// - a node: an element made by CreateNewElement (detached until added to a
//   collection) or a node of the file it was added to, written in place.
#include "iisadmin/com_server.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AppHostAdmin.h"
#include "iisadmin/config_store.h"

namespace iisadmin::com {

namespace {

// Counts the live objects of every class below: each Object constructor raises it and each
// destructor lowers it, so CanUnload reports true only once none remains, registered class
// factories included.
std::atomic<long> g_objects{0};

// Converts UTF-8 to UTF-16 in two calls. The first, with no output buffer, returns the length in
// wide characters, and the second fills a string of exactly that length. The length is passed
// explicitly, so no terminator is counted and embedded nulls are kept.
std::wstring Widen(const std::string &utf8) {
  if (utf8.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// The inverse of Widen. `length` counts wide characters, not bytes: for L"é" (one wide character),
// the first call returns 2 and the result holds those two UTF-8 bytes.
std::string Narrow(const wchar_t *text, size_t length) {
  if (length == 0) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// A null BSTR reads as an empty string. SysStringLen gives the length without the terminator, so
// the whole string is converted, embedded nulls included.
std::string Narrow(BSTR text) { return text != nullptr ? Narrow(text, SysStringLen(text)) : ""; }

// The configuration file, and whether TAVRIN_HOST_CONFIG named it.
struct ConfigSource {
  std::filesystem::path file;
  // Lets a missing-file message say that the variable pointed there.
  bool named = false;
};

ConfigSource ConfigFile() {
  wchar_t named[32768];
  DWORD length = GetEnvironmentVariableW(L"TAVRIN_HOST_CONFIG", named, 32768);
  // The call returns 0 when the variable is unset, and a length at least the buffer's when the
  // value does not fit. Only a length strictly between those uses the variable; anything else
  // falls through to the default under SystemRoot.
  if (length > 0 && length < 32768) {
    std::wstring path(named, length);
    if (path[0] == L'/') {  // a Unix path: Wine maps the root to Z:
      for (auto &c : path)
        if (c == L'/') c = L'\\';
      // For example, "/srv/site/app.config" becomes "Z:\srv\site\app.config".
      path = L"Z:" + path;
    }
    return {path, true};
  }
  wchar_t root[MAX_PATH] = L"C:\\Windows";
  GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  // With SystemRoot set to C:\Windows, this gives
  // C:\Windows\System32\inetsrv\config\applicationHost.config.
  return {std::filesystem::path(root) / L"System32" / L"inetsrv" / L"config" /
              L"applicationHost.config",
          false};
}

// The caller's error info (IErrorInfo) for a failed call: what the HRESULT
// alone cannot say, such as which file is missing.
HRESULT FailWith(HRESULT hr, const std::wstring &description) {
  // Builds the error object, turns it into an IErrorInfo and sets it on the thread. Any step that
  // fails is skipped, and the given HRESULT is returned unchanged either way.
  ICreateErrorInfo *create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
    IErrorInfo *info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&info)))) {
      // SetErrorInfo keeps its own reference, so the local one is released right after.
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

bool EqualsNoCase(const std::string &a, const std::string &b) {
  // Sizes are compared first, so _strnicmp never reads past the end of `b`. "Pool" equals "pool",
  // but "Pool" does not equal "Pools".
  return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Attributes whose values are names of numbered choices.
struct EnumAttribute {
  const char *attribute;
  std::vector<std::string> names;  // by number
};
// A name's position in the list is its number: LocalSystem is 0 and ApplicationPoolIdentity is 4.
const EnumAttribute kEnums[] = {
    {"identityType",
     {"LocalSystem", "LocalService", "NetworkService", "SpecificUser", "ApplicationPoolIdentity"}},
};

// Matches the attribute name exactly, case included. nullptr means the attribute is converted by
// its schema type instead.
const EnumAttribute *FindEnum(std::string_view attribute) {
  for (const auto &e : kEnums)
    if (attribute == e.attribute) return &e;
  return nullptr;
}

// Accepts unsigned integer VARIANTs, and signed ones that are not negative. Everything else
// reports false, so callers treat it as a non-number: VT_I4 -1, floats, strings and VT_BOOL all
// do. VT_I2 7 gives n = 7.
bool NumberOf(const VARIANT &v, unsigned long long &n) {
  switch (v.vt) {
    case VT_UI1: n = v.bVal; return true;
    case VT_UI2: n = v.uiVal; return true;
    case VT_UI4: n = v.ulVal; return true;
    case VT_UINT: n = v.uintVal; return true;
    case VT_I1: if (v.cVal < 0) return false; n = static_cast<unsigned long long>(v.cVal); return true;
    case VT_I2: if (v.iVal < 0) return false; n = static_cast<unsigned long long>(v.iVal); return true;
    case VT_I4: if (v.lVal < 0) return false; n = static_cast<unsigned long long>(v.lVal); return true;
    case VT_INT: if (v.intVal < 0) return false; n = static_cast<unsigned long long>(v.intVal); return true;
    default: return false;
  }
}

// Accepts plain decimal digits only: no sign, no spaces. At most 10 digits means strtoull cannot
// overflow 64 bits before the 32-bit check: "4294967295" passes, while "4294967296", "" and "+1"
// fail.
bool ParseUint(const std::string &text, unsigned long &n) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return false;
  n = static_cast<unsigned long>(value);
  return true;
}

// The stored text for a value written through put_Value.
HRESULT TextOf(const AttributeSchema &schema, const VARIANT &v, std::string &text) {
  unsigned long long n = 0;
  bool is_number = NumberOf(v, n);
  if (const EnumAttribute *e = FindEnum(schema.name)) {
    if (is_number) {
      if (n >= e->names.size()) return E_INVALIDARG;
      text = e->names[n];
      return S_OK;
    }
    if (v.vt != VT_BSTR) return E_INVALIDARG;
    for (const auto &name : e->names)
      if (EqualsNoCase(name, Narrow(v.bstrVal))) {
        text = name;
        return S_OK;
      }
    return E_INVALIDARG;
  }
  switch (schema.type) {
    case AttributeType::kString:
      // A string attribute takes text, a number in decimal, or a bool as "true"/"false"; any other
      // VARIANT type is refused.
      if (v.vt == VT_BSTR) text = Narrow(v.bstrVal);
      else if (is_number) text = std::to_string(n);
      else if (v.vt == VT_BOOL) text = v.boolVal != VARIANT_FALSE ? "true" : "false";
      else return E_INVALIDARG;
      return S_OK;
    case AttributeType::kUint: {
      unsigned long parsed = 0;
      // A numeric VARIANT is stored as its decimal text. A string is parsed first, so " 12" or
      // "-1" is refused and "007" is stored as "7".
      if (is_number && n <= 0xFFFFFFFFull) text = std::to_string(n);
      else if (v.vt == VT_BSTR && ParseUint(Narrow(v.bstrVal), parsed)) text = std::to_string(parsed);
      else return E_INVALIDARG;
      return S_OK;
    }
    case AttributeType::kBool:
      // Any non-zero number is true. Text is matched in any case but stored in lower case, so
      // "TRUE" is stored as "true".
      if (is_number) text = n != 0 ? "true" : "false";
      else if (v.vt == VT_BOOL) text = v.boolVal != VARIANT_FALSE ? "true" : "false";
      else if (v.vt == VT_BSTR && EqualsNoCase(Narrow(v.bstrVal), "true")) text = "true";
      else if (v.vt == VT_BSTR && EqualsNoCase(Narrow(v.bstrVal), "false")) text = "false";
      else return E_INVALIDARG;
      return S_OK;
  }
  // Reached only for a schema type outside the three handled.
  return E_INVALIDARG;
}

// The VARIANT read for a stored text.
HRESULT ValueOf(const AttributeSchema &schema, const std::string &text, VARIANT *v) {
  // Initialising first means a failed conversion leaves the VARIANT as VT_EMPTY, with nothing for
  // the caller to free.
  VariantInit(v);
  if (const EnumAttribute *e = FindEnum(schema.name)) {
    // Stored enum text comes back as its position in VT_UI4: "SpecificUser" reads as 3. Text
    // missing from the list is kInvalidData rather than a string.
    for (size_t i = 0; i < e->names.size(); ++i)
      if (EqualsNoCase(e->names[i], text)) {
        v->vt = VT_UI4;
        v->ulVal = static_cast<ULONG>(i);
        return S_OK;
      }
    return kInvalidData;
  }
  switch (schema.type) {
    case AttributeType::kString: {
      std::wstring wide = Widen(text);
      v->vt = VT_BSTR;
      // The explicit length keeps embedded nulls. A null result means the allocation failed.
      v->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      return v->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    case AttributeType::kUint: {
      unsigned long n = 0;
      if (!ParseUint(text, n)) return kInvalidData;
      v->vt = VT_UI4;
      v->ulVal = n;
      return S_OK;
    }
    case AttributeType::kBool:
      // Only "true" or "false", in any case, are valid stored booleans; anything else is
      // kInvalidData.
      if (!EqualsNoCase(text, "true") && !EqualsNoCase(text, "false")) return kInvalidData;
      v->vt = VT_BOOL;
      v->boolVal = EqualsNoCase(text, "true") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
  }
  return kInvalidData;
}

// Takes the first attribute flagged is_key, in declaration order. Collections look items up and
// delete them by this attribute; nullptr means items can be reached only by position.
const AttributeSchema *FirstKey(const ElementSchema &schema) {
  for (const auto &a : schema.attributes)
    if (a.is_key) return &a;
  return nullptr;
}

// Reference counting shared by every object here.
template <typename Interface>
class Object : public Interface {
 public:
  Object() { ++g_objects; }
  virtual ~Object() { --g_objects; }
  // The count starts at 1, so the creator owns a new object. The factories below ask
  // QueryInterface for the caller's reference, then release their own.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The value returned by the decrement itself decides deletion, so only one of several racing
    // releases sees 0.
    long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
    // The out pointer is cleared before the check, so a refused interface leaves nullptr. Each
    // subclass names its own interface through Accepts.
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || Accepts(riid)) {
      *object = static_cast<Interface *>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 protected:
  virtual bool Accepts(REFIID riid) const = 0;

 private:
  std::atomic<long> refs_{1};
};

// Shared by a manager and every element, collection and property reached from it. This keeps the
// store alive as long as any of them lives.
struct ManagerState {
  ConfigStore store;
  // Remembering the outcome reads the file at most once; every later call repeats the same result.
  bool loaded = false;
  HResult load_result = kOk;
  std::wstring load_failure;  // why the file could not be read
  bool writable = false;
  // Passed to edit_section each time a writable manager opens a section.
  std::string commit_path{kApphostPath};

  // The configuration file, read once; a failure names the file in the
  // caller's error info.
  HResult Load() {
    if (!loaded) {
      ConfigSource source = ConfigFile();
      std::string why;
      load_result = store.load(source.file, &why);
      std::error_code ec;
      // Existence is checked only after a failed load, to tell a missing file apart from one that
      // cannot be parsed or read.
      if (load_result != kOk && !std::filesystem::exists(source.file, ec))
        load_failure = L"The configuration file " + source.file.wstring() + L" does not exist" +
                       (source.named ? L" (TAVRIN_HOST_CONFIG names it)." : L".");
      else if (load_result != kOk)
        load_failure = L"Cannot read the configuration file: " + Widen(why);
      loaded = true;
    }
    // The error info is set again on every failing call, because the manager's methods clear it on
    // entry.
    return load_result != kOk ? FailWith(load_result, load_failure) : kOk;
  }
};

enum class Backing { kSection, kSnapshot, kNode };

// Which fields matter depends on `backing`: snapshot for kSnapshot and read-only sections, editor
// for writable sections, and owner, node and file_editor for kNode.
class ElementObject : public Object<IAppHostElement> {
 public:
  std::shared_ptr<ManagerState> state;
  Backing backing = Backing::kSnapshot;
  const ElementSchema *schema = nullptr;
  Element snapshot;                         // kSnapshot and read-only sections
  std::shared_ptr<SectionEditor> editor;    // sections of writable managers
  std::shared_ptr<XmlNode> owner;           // kNode: the detached tree's root
  XmlNode *node = nullptr;                  // kNode
  std::shared_ptr<SectionEditor> file_editor;  // kNode inside a file

  // A kNode with no file editor was made by CreateNewElement and not yet added. AddElement accepts
  // only such elements.
  bool IsDetached() const { return backing == Backing::kNode && file_editor == nullptr; }

  // Marks the file that holds a kNode as changed. local_item reaches the
  // section node, which is what flags the file for the next commit.
  void Touch() {
    if (file_editor != nullptr) (void)file_editor->local_item({});
  }

  // The merged view of a section or snapshot element.
  HResult View(Element &out) const {
    // A writable section reads through its editor, so edits not yet committed are seen. Snapshots
    // and read-only sections return the copy taken when they were made.
    if (backing == Backing::kSection && editor != nullptr) return editor->view(out);
    out = snapshot;
    return kOk;
  }

  HResult Read(const AttributeSchema &attribute, std::string &value) const {
    if (backing == Backing::kNode) {
      const std::string *v = node->attribute(attribute.name);
      // An attribute absent from the node reads as the schema's default, so a fresh element shows
      // defaults before anything is set.
      value = v != nullptr ? *v : attribute.default_value;
      return kOk;
    }
    Element view;
    if (HResult hr = View(view); hr != kOk) return hr;
    return view.get(attribute.name, value);
  }

  HResult Write(const AttributeSchema &attribute, const std::string &value) {
    if (backing == Backing::kNode) {
      node->set_attribute(attribute.name, value);
      Touch();
      return kOk;
    }
    // Snapshots and read-only sections refuse writes. Only a section with an editor, or a node,
    // takes them.
    if (backing == Backing::kSection && editor != nullptr) return editor->set(attribute.name, value);
    return E_ACCESSDENIED;
  }

  HRESULT STDMETHODCALLTYPE GetElementByName(BSTR name, IAppHostElement **element) override;
  HRESULT STDMETHODCALLTYPE get_Collection(IAppHostElementCollection **collection) override;
  HRESULT STDMETHODCALLTYPE GetPropertyByName(BSTR name, IAppHostProperty **property) override;

 protected:
  bool Accepts(REFIID riid) const override { return riid == IID_IAppHostElement; }
};

// Copies the element, so later edits through a section do not change it. The returned count of 1
// becomes the caller's reference.
ElementObject *NewSnapshot(const std::shared_ptr<ManagerState> &state, const Element &element) {
  auto *e = new ElementObject;
  e->state = state;
  e->backing = Backing::kSnapshot;
  e->schema = element.schema();
  e->snapshot = element;
  return e;
}

// Shares the parent's owner and file editor. This keeps a detached tree alive under its children,
// and lets a write to a child flag the same file as a write to its parent.
ElementObject *NewNode(const ElementObject &parent, XmlNode *node, const ElementSchema *schema) {
  auto *e = new ElementObject;
  e->state = parent.state;
  e->backing = Backing::kNode;
  e->schema = schema;
  e->owner = parent.owner;
  e->node = node;
  e->file_editor = parent.file_editor;
  return e;
}

class PropertyObject : public Object<IAppHostProperty> {
 public:
  // Holds a reference to its element, so the element and its shared state outlive the property.
  PropertyObject(ElementObject *element, const AttributeSchema *attribute)
      : element_(element), attribute_(attribute) {
    element_->AddRef();
  }
  ~PropertyObject() override { element_->Release(); }

  HRESULT STDMETHODCALLTYPE get_Value(VARIANT *value) override {
    if (value == nullptr) return E_POINTER;
    std::string text;
    if (HResult hr = element_->Read(*attribute_, text); hr != kOk) return hr;
    // For example, an identityType stored as "ApplicationPoolIdentity" comes back as VT_UI4 4.
    return ValueOf(*attribute_, text, value);
  }
  HRESULT STDMETHODCALLTYPE put_Value(VARIANT value) override {
    std::string text;
    // Conversion comes first, so a value of the wrong type or out of range never reaches the node
    // or editor.
    if (HRESULT hr = TextOf(*attribute_, value, text); FAILED(hr)) return hr;
    return element_->Write(*attribute_, text);
  }

 protected:
  bool Accepts(REFIID riid) const override { return riid == IID_IAppHostProperty; }

 private:
  ElementObject *element_;
  const AttributeSchema *attribute_;
};

class CollectionObject : public Object<IAppHostElementCollection> {
 public:
  explicit CollectionObject(ElementObject *parent) : parent_(parent) { parent_->AddRef(); }
  ~CollectionObject() override { parent_->Release(); }

  HRESULT STDMETHODCALLTYPE get_Count(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    // Node-backed parents count their XML children directly; the others count the merged view's
    // items.
    if (parent_->backing == Backing::kNode) {
      *count = static_cast<DWORD>(NodeItems().size());
      return S_OK;
    }
    Element view;
    if (HResult hr = parent_->View(view); hr != kOk) return hr;
    *count = static_cast<DWORD>(view.items().size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, IAppHostElement **element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    // A numeric index is a position; a BSTR is compared, exactly and case-sensitively, with each
    // item's first key. A string index on a schema without a key is E_INVALIDARG.
    const AttributeSchema *key = FirstKey(ItemSchema());
    unsigned long long position = 0;
    bool by_position = NumberOf(index, position);
    if (!by_position && (index.vt != VT_BSTR || key == nullptr)) return E_INVALIDARG;
    std::string wanted = by_position ? std::string() : Narrow(index.bstrVal);
    if (parent_->backing == Backing::kNode) {
      std::vector<XmlNode *> items = NodeItems();
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string *v = by_position ? nullptr : items[i]->attribute(key->name);
        // Numbering follows NodeItems, so comments and other children do not take positions. Index
        // 1 is the second add_name child, whatever lies between.
        if (by_position ? i == position : v != nullptr && *v == wanted) {
          *element = NewNode(*parent_, items[i], &ItemSchema());
          return S_OK;
        }
      }
      return kInvalidIndex;
    }
    Element view;
    if (HResult hr = parent_->View(view); hr != kOk) return hr;
    for (size_t i = 0; i < view.items().size(); ++i) {
      const Element &item = view.items()[i];
      if (by_position ? i == position : item.value(key->name) == wanted) {
        *element = NewSnapshot(parent_->state, item);
        return S_OK;
      }
    }
    return kInvalidIndex;
  }

  HRESULT STDMETHODCALLTYPE CreateNewElement(BSTR name, IAppHostElement **element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    std::string wanted = Narrow(name);
    // An empty name stands for the collection's own item name; any other name must equal it.
    if (!wanted.empty() && wanted != parent_->schema->add_name) return E_INVALIDARG;
    auto *e = new ElementObject;
    e->state = parent_->state;
    e->backing = Backing::kNode;
    e->schema = &ItemSchema();
    // The new element roots a tree of its own with no file editor. Attributes and children set on
    // it stay there until AddElement moves them.
    e->owner = std::make_shared<XmlNode>();
    e->owner->name = parent_->schema->add_name;
    e->node = e->owner.get();
    *element = e;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE AddElement(IAppHostElement *element, INT position) override {
    auto *added = dynamic_cast<ElementObject *>(element);
    // Refused here: objects of another implementation, elements already added, children of a
    // detached element (whose node is not the root), and elements of another item schema.
    if (added == nullptr || !added->IsDetached() || added->node != added->owner.get() ||
        added->schema != &ItemSchema())
      return E_INVALIDARG;
    if (parent_->backing == Backing::kNode) {
      std::vector<XmlNode *> items = NodeItems();
      auto &children = parent_->node->children;
      auto at = children.end();
      // A position counts items only. Negative or past-the-end positions append: with children
      // [comment, add A, clear, add B], position 1 inserts before B and position 5 at the end.
      if (position >= 0 && static_cast<size_t>(position) < items.size())
        for (auto it = children.begin(); it != children.end(); ++it)
          if (&*it == items[static_cast<size_t>(position)]) at = it;
      // A new node is inserted into the parent's children. The detached root's name and attributes
      // are copied and its children spliced in, because that root belongs to the detached
      // element's own tree.
      auto placed = children.insert(at, XmlNode{});
      placed->name = added->node->name;
      placed->attributes = added->node->attributes;
      placed->children.splice(placed->children.end(), added->node->children);
      // The caller's element now points at the inserted node and the parent's file, so its later
      // writes change that file.
      Rebind(*added, &*placed, parent_->owner, parent_->file_editor);
      parent_->Touch();
      return S_OK;
    }
    if (parent_->backing != Backing::kSection || parent_->editor == nullptr) return E_ACCESSDENIED;
    // The editor adds the item from its attributes, then local_item finds the node it wrote by
    // key, so the detached children can be moved under it. Without a key, "" is looked up.
    if (HResult hr = parent_->editor->add_item(added->node->attributes, position); hr != kOk)
      return hr;
    const AttributeSchema *key = FirstKey(ItemSchema());
    const std::string *key_value = key != nullptr ? added->node->attribute(key->name) : nullptr;
    XmlNode *placed = parent_->editor->local_item(key_value != nullptr ? *key_value : "");
    if (placed == nullptr) return E_FAIL;
    placed->children.splice(placed->children.end(), added->node->children);
    // No owner is kept, because the node now belongs to the section editor's file.
    Rebind(*added, placed, nullptr, parent_->editor);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE DeleteElement(VARIANT index) override {
    const AttributeSchema *key = FirstKey(ItemSchema());
    unsigned long long position = 0;
    bool by_position = NumberOf(index, position);
    if (!by_position && (index.vt != VT_BSTR || key == nullptr)) return E_INVALIDARG;
    // A node-backed parent removes the matching child node by address, so only that one item goes
    // even when another has the same key.
    if (parent_->backing == Backing::kNode) {
      std::vector<XmlNode *> items = NodeItems();
      std::string wanted = by_position ? std::string() : Narrow(index.bstrVal);
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string *v = by_position ? nullptr : items[i]->attribute(key->name);
        if (by_position ? i == position : v != nullptr && *v == wanted) {
          parent_->node->children.remove_if([&](const XmlNode &c) { return &c == items[i]; });
          parent_->Touch();
          return S_OK;
        }
      }
      return kInvalidIndex;
    }
    if (parent_->backing != Backing::kSection || parent_->editor == nullptr) return E_ACCESSDENIED;
    // A key goes straight to the editor. A position is first turned into the key of that item in
    // the merged view, so deleting by position needs a key in the schema.
    if (!by_position) return parent_->editor->remove_item(Narrow(index.bstrVal));
    Element view;
    if (HResult hr = parent_->View(view); hr != kOk) return hr;
    if (position >= view.items().size() || key == nullptr) return kInvalidIndex;
    return parent_->editor->remove_item(view.items()[position].value(key->name));
  }

 protected:
  bool Accepts(REFIID riid) const override { return riid == IID_IAppHostElementCollection; }

 private:
  // The items of a collection use the first schema listed in `item`.
  const ElementSchema &ItemSchema() const { return parent_->schema->item.front(); }

  // Comments and children with other names are skipped, so positions and counts cover only items.
  std::vector<XmlNode *> NodeItems() const {
    std::vector<XmlNode *> items;
    for (auto &c : parent_->node->children)
      if (!c.is_comment && c.name == parent_->schema->add_name) items.push_back(&c);
    return items;
  }

  // The added element now stands for its node in the collection.
  static void Rebind(ElementObject &added, XmlNode *placed, std::shared_ptr<XmlNode> owner,
                     std::shared_ptr<SectionEditor> file_editor) {
    added.node = placed;
    added.owner = std::move(owner);
    added.file_editor = std::move(file_editor);
  }

  ElementObject *parent_;
};

HRESULT ElementObject::GetElementByName(BSTR name, IAppHostElement **element) {
  if (element == nullptr) return E_POINTER;
  *element = nullptr;
  std::string wanted = Narrow(name);
  const ElementSchema *child = schema->find_child(wanted);
  // Names outside the schema fail with kInvalidIndex, even when such a child exists in the file.
  if (child == nullptr) return kInvalidIndex;
  if (backing == Backing::kNode) {
    // The child is created when missing, and Touch flags the file, so merely asking a node for a
    // child marks its file changed.
    XmlNode &n = node->child_or_add(wanted);
    Touch();
    *element = NewNode(*this, &n, child);
    return S_OK;
  }
  Element view;
  if (HResult hr = View(view); hr != kOk) return hr;
  const Element *c = view.child(wanted);
  if (c == nullptr) return kInvalidIndex;
  *element = NewSnapshot(state, *c);
  return S_OK;
}

HRESULT ElementObject::get_Collection(IAppHostElementCollection **collection) {
  if (collection == nullptr) return E_POINTER;
  *collection = nullptr;
  // Only schemas with an item name have a collection. The collection holds a reference to this
  // element.
  if (schema->add_name.empty()) return kInvalidIndex;
  *collection = new CollectionObject(this);
  return S_OK;
}

HRESULT ElementObject::GetPropertyByName(BSTR name, IAppHostProperty **property) {
  if (property == nullptr) return E_POINTER;
  *property = nullptr;
  // The name is looked up in the schema only, so any declared attribute gives a property even when
  // the file does not set it.
  const AttributeSchema *attribute = schema->find_attribute(Narrow(name));
  if (attribute == nullptr) return kInvalidIndex;
  *property = new PropertyObject(this, attribute);
  return S_OK;
}

// Its failures to read the configuration file carry error info
// (ISupportErrorInfo), which names the file.
class AdminManager : public Object<IAppHostWritableAdminManager>, public ISupportErrorInfo {
 public:
  explicit AdminManager(bool writable) : state_(std::make_shared<ManagerState>()) {
    state_->writable = writable;
  }

  // Both bases reach the one count in Object, so a reference taken through ISupportErrorInfo keeps
  // the manager alive too.
  ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
    // ISupportErrorInfo is handled here; everything else, including a null out pointer
    // (E_POINTER), goes through Object.
    if (object == nullptr || riid != IID_ISupportErrorInfo) return Object::QueryInterface(riid, object);
    *object = static_cast<ISupportErrorInfo *>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    // Error info is promised for the interfaces the manager itself accepts.
    return Accepts(riid) ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE GetAdminSection(BSTR section, BSTR path,
                                            IAppHostElement **element) override {
    // Clearing the thread's error info first means a stale description is not taken for this
    // call's.
    SetErrorInfo(0, nullptr);
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    if (HResult hr = state_->Load(); hr != kOk) return hr;
    std::string section_name = Narrow(section), config_path = Narrow(path);
    auto *e = new ElementObject;
    e->state = state_;
    e->backing = Backing::kSection;
    HResult hr;
    // Writable managers open the section for editing under the current commit path; read-only ones
    // copy the merged section.
    if (state_->writable) {
      e->editor = std::make_shared<SectionEditor>();
      e->schema = section_schema(section_name);
      hr = state_->store.edit_section(section_name, config_path, state_->commit_path, *e->editor);
    } else {
      hr = state_->store.get_section(section_name, config_path, e->snapshot);
      e->schema = e->snapshot.schema();
    }
    if (hr != kOk) {
      // The element still holds only its creation reference, so this release deletes it.
      e->Release();
      return hr;
    }
    *element = e;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CommitChanges() override {
    SetErrorInfo(0, nullptr);
    if (!state_->writable) return E_ACCESSDENIED;
    // Loading again means a manager whose file could not be read reports that here too, with the
    // file named.
    if (HResult hr = state_->Load(); hr != kOk) return hr;
    return state_->store.commit();
  }

  HRESULT STDMETHODCALLTYPE put_CommitPath(BSTR path) override {
    if (!state_->writable) return E_ACCESSDENIED;
    // Only sections opened afterwards use the new path, since GetAdminSection passes it to
    // edit_section.
    state_->commit_path = Narrow(path);
    return S_OK;
  }

 protected:
  bool Accepts(REFIID riid) const override {
    // A read-only manager refuses the writable interface, so QueryInterface for it gives
    // E_NOINTERFACE.
    return riid == IID_IAppHostAdminManager ||
           (state_->writable && riid == IID_IAppHostWritableAdminManager);
  }

 private:
  std::shared_ptr<ManagerState> state_;
};

class ClassFactory : public Object<IClassFactory> {
 public:
  explicit ClassFactory(bool writable) : writable_(writable) {}
  // Each instance is a new manager with a state of its own, reading the configuration file on its
  // first use.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return com::CreateAdminManager(writable_, riid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 protected:
  bool Accepts(REFIID riid) const override { return riid == IID_IClassFactory; }

 private:
  bool writable_;
};

// Registration cookies for the read-only and writable classes, in that order. 0 means not
// registered.
DWORD g_cookies[2] = {0, 0};

}  // namespace

HRESULT CreateAdminManager(bool writable, REFIID riid, void **object) {
  auto *manager = new AdminManager(writable);
  // QueryInterface adds the caller's reference and Release drops the creator's. When the interface
  // is refused, the manager is deleted and `*object` stays null.
  HRESULT hr = manager->QueryInterface(riid, object);
  manager->Release();
  return hr;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Only the two admin manager classes are served; any other CLSID fails.
  bool writable = clsid == CLSID_AppHostWritableAdminManager;
  if (!writable && clsid != CLSID_AppHostAdminManager) return CLASS_E_CLASSNOTAVAILABLE;
  auto *factory = new ClassFactory(writable);
  HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

HRESULT RegisterAppHostClasses() {
  const CLSID *classes[2] = {&CLSID_AppHostAdminManager, &CLSID_AppHostWritableAdminManager};
  for (int i = 0; i < 2; ++i) {
    IUnknown *factory = nullptr;
    // The factory is released after registering, because COM keeps its own reference while the
    // class stays registered.
    HRESULT hr = GetClassObject(*classes[i], IID_IUnknown, reinterpret_cast<void **>(&factory));
    if (SUCCEEDED(hr))
      hr = CoRegisterClassObject(*classes[i], factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                 &g_cookies[i]);
    if (factory != nullptr) factory->Release();
    if (FAILED(hr)) {
      // On any failure the classes already registered are revoked, so either both are registered
      // or neither.
      RevokeAppHostClasses();
      return hr;
    }
  }
  return S_OK;
}

void RevokeAppHostClasses() {
  for (DWORD &cookie : g_cookies) {
    if (cookie != 0) CoRevokeClassObject(cookie);
    // Zeroing each cookie makes a second call, such as after a failed registration, do nothing.
    cookie = 0;
  }
}

// Registered factories count too, so this stays false until the classes are revoked and every
// manager and element is released.
bool CanUnload() { return g_objects == 0; }

}  // namespace iisadmin::com
