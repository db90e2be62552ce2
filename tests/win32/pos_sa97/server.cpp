// "POS.SA97" as a real in-process COM automation server, for tests of the
// service under Wine: the fiscal receipt printer's driver, answering through
// the same simulated device as the Linux terminal.
//
// The device is set up by the environment of the process that creates the
// driver object (read anew for every object, that is every print cycle):
//   DOCKHAND_FISCAL_JOURNAL  the journal file, one JSON line per receipt; the
//                            device keeps its state between print cycles in
//                            the same path with ".state" appended (the module
//                            is unloaded when the last apartment is left)
//   DOCKHAND_FISCAL_SCRIPT   optional: a file holding the device's script, the
//                            JSON of the simulated terminal's "fiscalPrinter"
//                            ("registered" is left to regsvr32 here)
// Without a journal, or with a script that cannot be read, every call raises
// an exception that says why.
//
// Calls are late-bound through IDispatch only (no type library). Arguments
// are converted to the kinds each method takes the way automation converts
// them (a text "42" is an integer, 9600.0 is an integer), so wrong kinds and
// counts fail with the codes a real driver gives.

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "platform/automation.h"
#include "platform/files.h"
#include "platform/sim/fiscal_device.h"
#include "platform/win32/com_types_win32.h"

namespace {

using platform::Variant;
using platform::standin::FiscalPrinter;

HMODULE module = nullptr;
std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

std::optional<std::wstring> environmentValue(const wchar_t* name) {
    std::wstring value(64, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return std::nullopt;
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);
    }
}

errors::Result<platform::standin::FiscalPrinterConfig> readScript(const std::filesystem::path& path) {
    const std::string name = "fiscal printer script " + platform::textOf(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return errors::fail(name + ": cannot be read");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto value = json::parse(text);
    if (!value) return errors::fail(errors::Error::wrap(name, value.error()));
    auto config = platform::standin::readFiscalPrinterConfig(*value);
    if (!config) return errors::fail(errors::Error::wrap(name, config.error()));
    return config;
}

errors::Result<std::unique_ptr<FiscalPrinter>> openDevice() {
    const auto journal = environmentValue(L"DOCKHAND_FISCAL_JOURNAL");
    if (!journal || journal->empty()) return errors::fail("DOCKHAND_FISCAL_JOURNAL is not set");
    platform::standin::FiscalPrinterConfig config;
    if (const auto script = environmentValue(L"DOCKHAND_FISCAL_SCRIPT"); script && !script->empty()) {
        auto read = readScript(*script);
        if (!read) return errors::forward(read);
        config = std::move(*read);
    }
    std::filesystem::path state = *journal;
    state += L".state";
    return std::make_unique<FiscalPrinter>(std::move(config), std::filesystem::path(*journal), std::move(state));
}

// DISPIDs are the methods' places in the fixed table, from 1.
const std::vector<std::string>& methodNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& [name, kinds] : platform::standin::fiscalSignatures()) all.push_back(name);
        return all;
    }();
    return names;
}

std::optional<DISPID> dispidOf(const wchar_t* name) {
    const auto& names = methodNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::wstring candidate(names[i].begin(), names[i].end());
        // Names in automation are matched without regard to case.
        if (CompareStringOrdinal(name, -1, candidate.c_str(), -1, TRUE) == CSTR_EQUAL) {
            return static_cast<DISPID>(i + 1);
        }
    }
    return std::nullopt;
}

// One argument converted to the kind the method takes.
HRESULT argument(VARIANT& given, std::uint16_t kind, LCID lcid, Variant& out) {
    VARIANT converted;
    VariantInit(&converted);
    const HRESULT hr = VariantChangeTypeEx(&converted, &given, lcid, 0, kind);
    if (FAILED(hr)) return hr;
    switch (kind) {
    case VT_I4: out = Variant::ofI4(converted.lVal); break;
    case VT_R8: out = Variant::ofR8(converted.dblVal); break;
    default:
        out = Variant::ofBstr(converted.bstrVal == nullptr
                                  ? std::u16string()
                                  : std::u16string(converted.bstrVal, converted.bstrVal + SysStringLen(converted.bstrVal)));
        break;
    }
    VariantClear(&converted);
    return S_OK;
}

// A by-reference answer points at storage of the module's own, which a
// caller never reads through; every other kind is answered by value.
bool answerVariant(const Variant& answer, VARIANT& out) {
    if (answer.byRef()) {
        static VARIANT nothing{};
        out.vt = answer.type();
        out.byref = &nothing;
        return true;
    }
    return platform::win32::toVariant(answer, out);
}

HRESULT raise(EXCEPINFO* info, std::u16string_view description) {
    if (info != nullptr) {
        *info = EXCEPINFO{};
        info->bstrSource = SysAllocString(L"POS.SA97");
        info->bstrDescription =
            SysAllocStringLen(reinterpret_cast<const OLECHAR*>(description.data()), static_cast<UINT>(description.size()));
        info->scode = E_FAIL;
    }
    return DISP_E_EXCEPTION;
}

class DriverObject final : public IDispatch {
public:
    DriverObject() : device_(openDevice()) { ++liveObjects; }
    ~DriverObject() { --liveObjects; }
    DriverObject(const DriverObject&) = delete;
    DriverObject& operator=(const DriverObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --references_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (names == nullptr || ids == nullptr) return E_INVALIDARG;
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        if (count == 0) return S_OK;
        const auto id = dispidOf(names[0]);
        if (!id) return DISP_E_UNKNOWNNAME;
        ids[0] = *id;
        // The methods' parameters have no names to ask for.
        return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argError) override {
        if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        const auto& names = methodNames();
        if (id < 1 || static_cast<std::size_t>(id) > names.size()) return DISP_E_MEMBERNOTFOUND;
        const std::string& method = names[static_cast<std::size_t>(id) - 1];
        if (params == nullptr) return E_INVALIDARG;
        if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
        if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
        const auto& kinds = platform::standin::fiscalSignatures().find(method)->second;
        if (params->cArgs != kinds.size()) return DISP_E_BADPARAMCOUNT;

        // DISPPARAMS holds the last argument first.
        std::vector<Variant> args(kinds.size());
        for (UINT i = 0; i < params->cArgs; ++i) {
            const UINT at = params->cArgs - 1 - i;
            if (const HRESULT hr = argument(params->rgvarg[at], kinds[i], lcid, args[i]); FAILED(hr)) {
                if (argError != nullptr) *argError = at;
                return hr;
            }
        }

        if (!device_) return raise(exception, platform::toUtf16(device_.error().text()));
        platform::Invoked answer = (*device_)->handle(session_, method, flags, args, {});
        if (answer.hr == DISP_E_EXCEPTION) return raise(exception, answer.description);
        if (answer.hr != S_OK) return answer.hr;
        if (result != nullptr) {
            VariantInit(result);
            if (!answerVariant(answer.result, *result)) return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    std::atomic<long> references_{1};
    errors::Result<std::unique_ptr<FiscalPrinter>> device_;
    FiscalPrinter::Session session_;
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The factory lives as long as the module.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) DriverObject();
        if (object == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ++serverLocks;
        } else {
            --serverLocks;
        }
        return S_OK;
    }
};

Factory factory;

const CLSID& driverClsid() {
    static const CLSID clsid = platform::win32::toClsid(platform::standin::kFiscalClsid);
    return clsid;
}

std::wstring clsidText() {
    wchar_t text[40];
    StringFromGUID2(driverClsid(), text, 40);
    return text;
}

std::wstring clsidKey() { return L"CLSID\\" + clsidText(); }

const std::wstring progId = L"POS.SA97";

HRESULT setValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    const LSTATUS status = RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return HRESULT_FROM_WIN32(status);
}

HRESULT deleteTree(const std::wstring& key) {
    const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    return status == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(status);
}

std::wstring modulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, driverClsid())) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, out);
}

STDAPI DllCanUnloadNow() { return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    const std::wstring path = modulePath();
    if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
    const std::wstring description = L"Fiscal receipt printer driver (simulated)";
    const std::wstring clsid = clsidKey();
    const struct {
        std::wstring key;
        const wchar_t* name;
        std::wstring value;
    } values[] = {
        {progId, nullptr, description},
        {progId + L"\\CLSID", nullptr, clsidText()},
        {clsid, nullptr, description},
        {clsid + L"\\ProgID", nullptr, progId},
        {clsid + L"\\InprocServer32", nullptr, path},
        {clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
    };
    for (const auto& v : values) {
        if (const HRESULT hr = setValue(v.key, v.name, v.value); FAILED(hr)) return hr;
    }
    return S_OK;
}

STDAPI DllUnregisterServer() {
    if (const HRESULT hr = deleteTree(progId); FAILED(hr)) return hr;
    return deleteTree(clsidKey());
}
