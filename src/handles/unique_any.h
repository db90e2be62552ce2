#pragma once

// The one owner of a handle from a C or system interface (Win32, COM,
// OpenSSL, curl, libarchive, MuPDF, the C library): the handle's type, the
// function that closes it, and null as its invalid value. It is
// std::unique_ptr underneath, so get(), reset(), release() and the test
// against null read as everywhere else:
//
//     using UniqueKey = handles::UniqueAny<HKEY, RegCloseKey>;
//     using UniqueCertificate = handles::UniqueAny<X509*, X509_free>;
//
// A handle whose closing is a macro or takes more than the handle (an
// OpenSSL stack freed with its elements) gets a named function of one
// argument that does it. A null handle is never passed to the close function.

#include <functional>
#include <memory>
#include <type_traits>

namespace handles {

template <auto Close>
struct CloseWith {
    template <class Pointer>
    void operator()(Pointer handle) const noexcept {
        // What the close function answers (a BOOL, an int, a count) tells
        // nothing an owner that is going away could act on.
        static_cast<void>(std::invoke(Close, handle));
    }
};

template <class Handle, auto Close>
    requires std::is_pointer_v<Handle>
using UniqueAny = std::unique_ptr<std::remove_pointer_t<Handle>, CloseWith<Close>>;

}  // namespace handles
