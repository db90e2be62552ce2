#pragma once

// Owners of the printing port's handles, one type per kind. Unlike the C
// handles that handles::UniqueAny owns, these are released through the port
// that made them, so each owner keeps its port. Declared in the order they are
// acquired, they release in reverse order on every path.

#include <utility>

#include "platform/printing.h"

namespace printer {

template <class Handle, auto Release>
class UniqueHandle {
public:
    UniqueHandle() = default;
    UniqueHandle(platform::Printing& port, Handle handle) : port_(&port), handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept
        : port_(other.port_), handle_(std::exchange(other.handle_, Handle::null)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            port_ = other.port_;
            handle_ = std::exchange(other.handle_, Handle::null);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] Handle get() const noexcept { return handle_; }
    [[nodiscard]] explicit operator bool() const noexcept { return handle_ != Handle::null; }
    [[nodiscard]] platform::Printing& port() const noexcept { return *port_; }

    void reset() noexcept {
        if (handle_ != Handle::null) {
            (port_->*Release)(std::exchange(handle_, Handle::null));
        }
    }

private:
    platform::Printing* port_ = nullptr;
    Handle handle_ = Handle::null;
};

// Information, printing and memory device contexts: DeleteDC.
using UniqueDc = UniqueHandle<platform::DcHandle, &platform::Printing::deleteDC>;
// Bitmaps: DeleteObject.
using UniqueGdiObject = UniqueHandle<platform::GdiObject, &platform::Printing::deleteObject>;

// An object selected into a device context; the object it replaced goes back
// in when this ends, so that the selected one can be deleted.
class SelectedObject {
public:
    SelectedObject(platform::Printing& port, platform::DcHandle dc, platform::GdiObject object)
        : port_(port), dc_(dc), replaced_(port.selectObject(dc, object)) {}
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;
    ~SelectedObject() {
        // Nothing was selected when SelectObject failed, so nothing goes back.
        if (replaced_ != platform::GdiObject::null) {
            port_.selectObject(dc_, replaced_);
        }
    }

private:
    platform::Printing& port_;
    platform::DcHandle dc_;
    platform::GdiObject replaced_;
};

// A print job after a successful StartDoc: aborted when this ends, unless
// EndDoc succeeded.
class StartedDoc {
public:
    StartedDoc(platform::Printing& port, platform::DcHandle dc) : port_(port), dc_(dc) {}
    StartedDoc(const StartedDoc&) = delete;
    StartedDoc& operator=(const StartedDoc&) = delete;
    ~StartedDoc() {
        if (!ended_) {
            port_.abortDoc(dc_);
        }
    }

    // EndDoc's result; the job counts as ended when it is above 0.
    [[nodiscard]] int end() {
        const int result = port_.endDoc(dc_);
        ended_ = result > 0;
        return result;
    }

private:
    platform::Printing& port_;
    platform::DcHandle dc_;
    bool ended_ = false;
};

}  // namespace printer
