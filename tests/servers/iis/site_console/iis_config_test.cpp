// The configuration access layer over the admin managers: lookups by
// name, value types, site ids, pool names, and commits.
#include <gtest/gtest.h>

#include "IISConfig.h"
#include "IISSite.h"
#include "config_fixture.h"

using namespace IISConfig;

namespace {

class IISConfigTest : public ConfigFixture {
 protected:
  // Opens the sites section at the apphost path from the manager passed in. A test that rewrites
  // the apphost file therefore passes a freshly created manager, as NextSiteId does for each of
  // its two files.
  Element Sites(const Manager &manager) {
    return GetAdminSection(manager, L"system.applicationHost/sites", kApphostPath);
  }
};

// Runs f and returns the QVS::BaseException it throws, so a test can compare both code and
// message; exceptions of other types still propagate. If f returns normally, a gtest failure is
// recorded and an exception with code 0 and an empty message is returned, so the caller's
// comparisons still run and fail instead of crashing.
template <typename F>
QVS::BaseException Raised(F f) {
  try {
    f();
  } catch (const QVS::BaseException &e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return QVS::BaseException(0, L"");
}

// CollectionContains ignores letter case, so "main" finds "Main", while FindElementByName matches
// exactly and throws kErrorElementNotFound naming the attribute and value it searched for. A
// section with no matching item gives false from the first and the same error code from the
// second.
TEST_F(IISConfigTest, NameLookupsDifferInLetterCase) {
  WriteApphost(Site("Main", 1, "C:\\m"));
  Manager manager = CreateAdminManager();
  Element sites = Sites(manager);
  EXPECT_TRUE(CollectionContains(sites, L"main"));
  EXPECT_EQ(GetStringProperty(FindElementByName(sites, L"Main"), L"name"), L"Main");
  QVS::BaseException e = Raised([&] { FindElementByName(sites, L"main"); });
  EXPECT_EQ(e.code, kErrorElementNotFound);
  EXPECT_EQ(e.message, L"0xa0000004: Unable to find IIS config element with: name=main");

  Element noModules = GetAdminSection(manager, L"system.webServer/globalModules", kApphostPath);
  EXPECT_FALSE(CollectionContains(noModules, L"x"));
  EXPECT_EQ(Raised([&] { FindElementByName(noModules, L"x"); }).code, kErrorElementNotFound);
}

// The Bare site's binding declares sslFlags, which GetOptionalProperty is expected to find. The
// value getters check the variant's type and throw with the expected type name and the property
// name when it differs.
TEST_F(IISConfigTest, ValueTypes) {
  WriteApphost(Site("Main", 3, "C:\\m") +
               "<site name=\"Bare\" id=\"4\"><application path=\"/\"><virtualDirectory path=\"/\" "
               "physicalPath=\"C:\\b\" /></application><bindings><binding protocol=\"http\" "
               "bindingInformation=\"*:81:\" sslFlags=\"1\" /></bindings></site>");
  Manager manager = CreateAdminManager();
  Element main = FindElementByName(Sites(manager), L"Main");
  EXPECT_EQ(GetUIntValue(GetProperty(main, L"id"), L"id"), 3u);
  // serverAutoStart is not held as an unsigned int, so GetUIntValue rejects it, just as
  // GetStringValue rejects the numeric id.
  QVS::BaseException e = Raised([&] { GetUIntValue(GetProperty(main, L"serverAutoStart"), L"serverAutoStart"); });
  EXPECT_EQ(e.message, L"0xa0000003: IIS property value isn't of expected type 'unsigned int': serverAutoStart");
  e = Raised([&] { GetStringValue(GetProperty(main, L"id"), L"id"); });
  EXPECT_EQ(e.message, L"0xa0000003: IIS property value isn't of expected type 'string': id");
  // An attribute the element does not have is a failed call.
  EXPECT_EQ(Raised([&] { GetProperty(main, L"nonsense"); }).code, 0x80070585u);

  // Bare's first binding carries sslFlags="1", so GetOptionalProperty returns a non-empty
  // Property. GetUIntValue takes the Property by value, hence the std::move.
  Element binding = GetCollectionItem(GetChildElement(FindElementByName(Sites(manager), L"Bare"), L"bindings"), 0);
  Property flags = GetOptionalProperty(binding);
  ASSERT_TRUE(flags);
  EXPECT_EQ(GetUIntValue(std::move(flags), L"sslFlags"), 1u);
}

// An element without an "sslFlags" attribute, and a property holding a
// 16-bit number: what another server version may answer.
struct FakeProperty : IAppHostProperty {
  // Counts references only: Release never deletes, because the object lives on the test's stack
  // and refs is read afterwards.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Always answers VT_UI2 holding 443, so GetUIntValue must widen a 16-bit number rather than
  // reject it.
  HRESULT STDMETHODCALLTYPE get_Value(VARIANT *v) override {
    VariantInit(v);
    v->vt = VT_UI2;
    v->uiVal = 443;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Value(VARIANT) override { return E_NOTIMPL; }
};
// Only GetPropertyByName matters here. It fails with the same code the real manager gave for a
// missing attribute in ValueTypes, so GetOptionalProperty has to treat that code as "not present".
struct FakeElement : IAppHostElement {
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetElementByName(BSTR, IAppHostElement **) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Collection(IAppHostElementCollection **) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyByName(BSTR, IAppHostProperty **) override {
    return static_cast<HRESULT>(0x80070585);
  }
};

// Each fake starts with refs 1, and the AddRef here raises it to 2 for the wrapper to take over.
// Returning to 1 after GetUIntValue shows that exactly one Release was made.
TEST(IISConfigValues, SixteenBitNumbersAndAbsentSslFlags) {
  FakeProperty property;
  property.AddRef();
  EXPECT_EQ(GetUIntValue(Property(&property), L"port"), 443u);
  EXPECT_EQ(property.refs, 1u);  // the value accessor released its reference
  FakeElement element;
  element.AddRef();
  Element held(&element);
  // The lookup fails with the absent-attribute code, so GetOptionalProperty yields an empty
  // Property instead of throwing.
  EXPECT_FALSE(GetOptionalProperty(held));
}

// The next id is one more than the largest existing id, not the count or the last one: ids 1, 7, 2
// give 8, and an empty list gives 1.
TEST_F(IISConfigTest, NextSiteId) {
  WriteApphost("");
  EXPECT_EQ(NextSiteId(Sites(CreateAdminManager())), 1u);
  WriteApphost(Site("a", 1, "C:\\a") + Site("b", 7, "C:\\b") + Site("c", 2, "C:\\c"));
  EXPECT_EQ(NextSiteId(Sites(CreateAdminManager())), 8u);
}

// Pools "a" and "A1" exist. Starting from the requested name "a", the suffixed name "a1" also
// clashes with "A1" regardless of case, so CreateAppPool settles on "a2" and writes it back into
// site.appPool.
TEST_F(IISConfigTest, PoolNamesAreMadeUniqueAndStoredOnlyByCommit) {
  WriteApphost("", "<add name=\"a\" /><add name=\"A1\" />");
  IISSite site(L"a", L"*", L"", L"http", L"80", L"C:\\a", L"", L"", 0);
  {
    // A manager opened on kApphostPath can commit. Leaving this scope releases it without a
    // commit, so the file still lists only the original pools.
    Manager manager = CreateAdminManager(kApphostPath);
    CreateAppPool(manager, site);
    EXPECT_EQ(site.appPool, L"a2");
  }  // released without a commit: nothing stored
  EXPECT_EQ(ItemNames(Read("system.applicationHost/applicationPools")),
            (std::vector<std::string>{"DefaultAppPool", "a", "A1"}));

  // The first CreateAppPool call replaced appPool with "a2", so it is reset to give the second
  // call the same request.
  site.appPool = L"a";
  Manager manager = CreateAdminManager(kApphostPath);
  CreateAppPool(manager, site);
  CommitChanges(manager);
  iisadmin::Element pools = Read("system.applicationHost/applicationPools");
  ASSERT_EQ(ItemNames(pools), (std::vector<std::string>{"DefaultAppPool", "a", "A1", "a2"}));
  // The new pool is appended fourth. Its defaults are checked, including managedRuntimeVersion
  // being written explicitly as an empty string rather than left unset.
  const iisadmin::Element &pool = pools.items()[3];
  EXPECT_EQ(pool.value("enable32BitAppOnWin64"), "false");
  EXPECT_TRUE(pool.is_set("managedRuntimeVersion"));
  EXPECT_EQ(pool.value("managedRuntimeVersion"), "");
  EXPECT_EQ(pool.child("processModel")->value("loadUserProfile"), "false");
  EXPECT_EQ(pool.child("processModel")->value("identityType"), "ApplicationPoolIdentity");
}

// Failures carry the call's HRESULT as the exception code. A manager created without the apphost
// path raises E_NOINTERFACE from CommitChanges.
TEST_F(IISConfigTest, FailedCallsCarryTheHResult) {
  WriteApphost("");
  Manager manager = CreateAdminManager();
  EXPECT_EQ(Raised([&] { GetAdminSection(manager, L"no.such/section", kApphostPath); }).code,
            0x80070490u);
  EXPECT_EQ(Raised([&] { CommitChanges(manager); }).code, static_cast<std::uint32_t>(E_NOINTERFACE));
  // A configuration file that cannot be read is named by the manager's error info.
  DeleteFileW(apphost.c_str());
  QVS::BaseException missing = Raised([&] { Sites(CreateAdminManager()); });
  EXPECT_EQ(missing.code, 0x80070002u);
  // rfind(x, 0) == 0 is a prefix test: the message begins with the file-specific reason, then a
  // newline and the hex code, followed by further text.
  EXPECT_EQ(missing.message.rfind(L"The configuration file " + apphost +
                                      L" does not exist (TAVRIN_HOST_CONFIG names it).\n0x80070002: ",
                                  0),
            0u)
      << Narrow(missing.message);
  // A file that does not parse is reported with the path and the line number of the parse error.
  WriteText(apphost, "<configuration><unclosed>");
  QVS::BaseException unreadable = Raised([&] { Sites(CreateAdminManager()); });
  EXPECT_EQ(unreadable.code, 0x8007000Du);
  EXPECT_EQ(unreadable.message.rfind(L"Cannot read the configuration file: " + apphost + L": line 1: ", 0), 0u)
      << Narrow(unreadable.message);
  // Other failures keep the generic text.
  WriteApphost("");
  // After a valid file is restored, a fresh manager's failure that has nothing to do with the file
  // falls back to the generic system-call text.
  Manager manager2 = CreateAdminManager();
  EXPECT_EQ(Raised([&] { GetAdminSection(manager2, L"no.such/section", kApphostPath); }).message.rfind(
                L"A Windows system call failed.\n", 0),
            0u);
}

}  // namespace
