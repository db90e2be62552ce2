/*
 * Implements the automation port over COM and OLE automation. coCreateInstance wraps the created
 * object in UnknownWin32, whose queryDispatch yields a DispatchWin32. Its invoke converts the
 * port's Variants into a block of VARIANTs, calls IDispatch::Invoke and converts the answer back.
 * Interface pointers are held in ComRef, so each wrapper owns one reference. Any HRESULT other
 * than S_OK is returned as the failure.
 */
#include "platform/win32/automation_win32.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/com_types_win32.h"
#include "handles/unique_any.h"

namespace platform::win32 {

namespace {

// The deleter ComRef is given: it drops the one reference its holder owns.
void release(IUnknown* object) { object->Release(); }
template <class T>
using ComRef = handles::UniqueAny<T*, release>;

// VARIANTs in one block, as DISPPARAMS takes them, each cleared at the end
// (freeing its BSTR, releasing its interface).
class VariantArray {
public:
    // Every entry is initialised, so the destructor's VariantClear is valid even for entries a
    // failed conversion never filled.
    explicit VariantArray(std::size_t n) : items_(n) {
        for (VARIANT& v : items_) VariantInit(&v);
    }
    ~VariantArray() {
        for (VARIANT& v : items_) VariantClear(&v);
    }
    // A copy would clear the same BSTRs and interfaces twice.
    VariantArray(const VariantArray&) = delete;
    VariantArray& operator=(const VariantArray&) = delete;

    VARIANT* data() { return items_.data(); }
    VARIANT& operator[](std::size_t i) { return items_[i]; }
    [[nodiscard]] std::size_t size() const { return items_.size(); }

private:
    std::vector<VARIANT> items_;
};

// The BSTRs an object fills into an EXCEPINFO are the caller's to free.
class ExcepInfo {
public:
    // Zeroed, so the destructor frees null pointers, which SysFreeString ignores, when Invoke
    // filled nothing.
    ExcepInfo() { info = EXCEPINFO{}; }
    ~ExcepInfo() {
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
    }
    ExcepInfo(const ExcepInfo&) = delete;
    ExcepInfo& operator=(const ExcepInfo&) = delete;
    EXCEPINFO info;
};

// char16_t and wchar_t are both UTF-16 units on Windows.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// Uses SysStringLen, so embedded zero units are kept; a null BSTR becomes an empty text.
std::u16string fromBstr(BSTR b) {
    if (b == nullptr) return {};
    return std::u16string(b, b + SysStringLen(b));
}

class DispatchWin32 final : public Dispatch {
public:
    explicit DispatchWin32(ComRef<IDispatch> dispatch) : dispatch_(std::move(dispatch)) {}

    IDispatch* get() const { return dispatch_.get(); }

    HrResult<DispId> getIDsOfNames(std::u16string_view name, std::uint32_t lcid) override {
        std::wstring text = wide(name);
        LPOLESTR names[] = {text.data()};
        DISPID id = 0;
        // Asks for one name; any result but S_OK, such as DISP_E_UNKNOWNNAME, becomes the error.
        const HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, lcid, &id);
        if (hr != S_OK) return std::unexpected(hr);
        return id;
    }

    Invoked invoke(DispId id, std::uint32_t lcid, std::uint16_t flags, std::span<const Variant> args,
                   std::span<const DispId> named) override;

private:
    ComRef<IDispatch> dispatch_;
};

// A VARIANT type not listed here, or a null IDispatch, comes back as a Variant carrying only its
// type.
Variant fromVariant(const VARIANT& v) {
    switch (v.vt) {
    case VT_EMPTY: return Variant();
    case VT_I2: return Variant::ofI2(v.iVal);
    case VT_I4: return Variant::ofI4(v.lVal);
    case VT_INT: return Variant::ofInt(v.intVal);
    case VT_UI4: return Variant::ofUI4(v.ulVal);
    case VT_R8: return Variant::ofR8(v.dblVal);
    case VT_BSTR: return Variant::ofBstr(fromBstr(v.bstrVal));
    case VT_DISPATCH: {
        if (v.pdispVal == nullptr) return Variant::ofType(kVtDispatch);
        v.pdispVal->AddRef();  // the answer's VariantClear releases its own reference
        return Variant::ofObject(std::make_shared<DispatchWin32>(ComRef<IDispatch>(v.pdispVal)));
    }
    default: return Variant::ofType(v.vt);
    }
}

Invoked DispatchWin32::invoke(DispId id, std::uint32_t lcid, std::uint16_t flags, std::span<const Variant> args,
                              std::span<const DispId> named) {
    VariantArray params(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A Variant that toVariant cannot convert, or a failed BSTR allocation, ends the call
        // before Invoke; entries already converted are freed by params.
        if (!toVariant(args[i], params[i])) return Invoked{DISP_E_TYPEMISMATCH, {}, {}};
    }
    std::vector<DISPID> namedIds(named.begin(), named.end());
    // Empty argument or name lists are passed as null pointers with a count of zero.
    DISPPARAMS parameters{params.size() == 0 ? nullptr : params.data(), namedIds.empty() ? nullptr : namedIds.data(),
                          static_cast<UINT>(params.size()), static_cast<UINT>(namedIds.size())};
    // The answer sits in a VariantArray, so its BSTR or interface is cleared after fromVariant has
    // copied it.
    VariantArray answer(1);
    ExcepInfo exception;
    UINT argError = 0;
    const HRESULT hr = dispatch_->Invoke(id, IID_NULL, lcid, flags, &parameters, &answer[0], &exception.info, &argError);
    if (hr != S_OK) {
        // An object may defer filling the exception; its description exists only after this call.
        if (hr == DISP_E_EXCEPTION && exception.info.pfnDeferredFillIn != nullptr) {
            exception.info.pfnDeferredFillIn(&exception.info);
        }
        // On failure the value is empty; the description is the object's exception text, empty
        // when it gave none.
        return Invoked{hr, {}, fromBstr(exception.info.bstrDescription)};
    }
    return Invoked{S_OK, fromVariant(answer[0]), {}};
}

class UnknownWin32 final : public Unknown {
public:
    explicit UnknownWin32(ComRef<IUnknown> object) : object_(std::move(object)) {}

    HrResult<std::unique_ptr<Dispatch>> queryDispatch() override {
        IDispatch* dispatch = nullptr;
        // The wrapper takes over the reference QueryInterface added.
        const HRESULT hr = object_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
        if (hr != S_OK) return std::unexpected(hr);
        return std::make_unique<DispatchWin32>(ComRef<IDispatch>(dispatch));
    }

private:
    ComRef<IUnknown> object_;
};

}  // namespace

// The HRESULT is returned unchanged, so a success code such as S_FALSE reaches the caller as well.
HResult AutomationWin32::coInitializeEx(std::uint32_t coinit) { return CoInitializeEx(nullptr, coinit); }

void AutomationWin32::coUninitialize() { CoUninitialize(); }

HrResult<Guid> AutomationWin32::clsidFromProgID(std::u16string_view progId) {
    CLSID clsid{};
    const HRESULT hr = CLSIDFromProgID(wide(progId).c_str(), &clsid);
    if (hr != S_OK) return std::unexpected(hr);
    return toGuid(clsid);
}

HrResult<Guid> AutomationWin32::clsidFromString(std::u16string_view text) {
    CLSID clsid{};
    std::wstring value = wide(text);
    const HRESULT hr = CLSIDFromString(value.data(), &clsid);
    if (hr != S_OK) return std::unexpected(hr);
    return toGuid(clsid);
}

HrResult<std::unique_ptr<Unknown>> AutomationWin32::coCreateInstance(const Guid& clsid, std::uint32_t context) {
    IUnknown* object = nullptr;
    const CLSID id = toClsid(clsid);
    // Only IUnknown is asked for here; IDispatch comes later through queryDispatch.
    const HRESULT hr = CoCreateInstance(id, nullptr, context, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (hr != S_OK) return std::unexpected(hr);
    return std::make_unique<UnknownWin32>(ComRef<IUnknown>(object));
}

std::uint32_t AutomationWin32::userDefaultLCID() { return GetUserDefaultLCID(); }

std::expected<std::u16string, std::uint32_t> AutomationWin32::formatMessage(std::uint32_t code,
                                                                            std::uint32_t languageId) {
    // Room for 300 wide characters; a longer message makes FormatMessageW return 0, and its
    // GetLastError code is returned.
    wchar_t buffer[300];
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    const DWORD n = FormatMessageW(flags, nullptr, code, languageId, buffer, 300, nullptr);
    if (n == 0) return std::unexpected(GetLastError());
    // n excludes the terminating zero.
    return std::u16string(buffer, buffer + n);
}

}  // namespace platform::win32
