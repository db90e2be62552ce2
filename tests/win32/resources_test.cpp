// The executable's own resources (src/app/windows/dockhand.rc), compiled into
// this test as into dockhand.exe: the manifest Windows applies at process start,
// and the application icon group with every image it points at.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "handles/unique_any.h"

namespace {

using UniqueIcon = handles::UniqueAny<HICON, DestroyIcon>;
using UniqueBitmap = handles::UniqueAny<HBITMAP, DeleteObject>;
using UniqueLibrary = handles::UniqueAny<HMODULE, FreeLibrary>;

// The bytes of a resource of this executable; empty when it is missing.
// Loaded resources are part of the mapped image: nothing to release.
std::span<const std::byte> resourceBytes(LPCWSTR type, WORD id) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(nullptr, found);
    if (loaded == nullptr) {
        return {};
    }
    return {static_cast<const std::byte*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

TEST(Resources, ManifestNamesTheApplicationAndWhatItNeeds) {
    const auto bytes = resourceBytes(RT_MANIFEST, 1);  // CREATEPROCESS_MANIFEST_RESOURCE_ID
    ASSERT_FALSE(bytes.empty());
    const std::string_view manifest(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    struct Case {
        const char* what;
        const char* text;
    };
    const Case cases[] = {
        {"identity", R"(<assemblyIdentity type="win32" name="Vantorel" version="1.0.0.0")"},
        {"common controls",
         R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"},
        {"common controls key", R"(publicKeyToken="6595b64144ccf1df")"},
        {"dpi aware",
         R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)"},
        {"dpi awareness",
         R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
         "PerMonitorV2, PerMonitor</dpiAwareness>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(manifest.find(c.text), std::string_view::npos) << manifest;
    }
}

// The loader took the settings from the manifest: each is found only in its
// own namespace, and a malformed manifest gives the process none.
TEST(Resources, ProcessCarriesTheDpiSettings) {
    struct Case {
        const wchar_t* space;
        const wchar_t* name;
        std::wstring_view value;
    };
    const Case cases[] = {
        {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", L"PerMonitorV2, PerMonitor"},
        {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", L"true/pm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t value[64] = {};
        ASSERT_TRUE(QueryActCtxSettingsW(0, nullptr, c.space, c.name, value, std::size(value), nullptr))
            << GetLastError();
        EXPECT_EQ(std::wstring_view(value), c.value);
    }
}

// The dependency took effect: the version 6 common controls come from the
// side-by-side store, not the system folder's old ones.
TEST(Resources, CommonControlsComeFromTheSideBySideVersion6) {
    const UniqueLibrary comctl32(LoadLibraryW(L"comctl32.dll"));
    ASSERT_NE(comctl32, nullptr) << GetLastError();
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(comctl32.get(), path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring folder(path, length);
    CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
    EXPECT_NE(folder.find(L"\\winsxs\\"), std::wstring::npos) << folder;
    EXPECT_NE(folder.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
        << folder;
}

// The icon file's group, as windres and rc.exe store it: 14-byte entries whose
// last field is the id of the RT_ICON resource holding the image.
#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colorCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytesInRes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)
static_assert(sizeof(GroupIconEntry) == 14 && sizeof(GroupIconHeader) == 6);

TEST(Resources, IconGroupHoldsTenTrueColourImages) {
    const auto group = resourceBytes(RT_GROUP_ICON, 1);
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    GroupIconHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);  // icons, not cursors

    // 256 does not fit a byte and is stored as 0.
    const int sizes[] = {256, 192, 128, 96, 64, 48, 40, 32, 24, 16};
    ASSERT_EQ(header.count, 10);
    ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + std::size(sizes) * sizeof(GroupIconEntry));

    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const int size = sizes[i];
        SCOPED_TRACE(size);
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        EXPECT_EQ(entry.width, size % 256);
        EXPECT_EQ(entry.height, size % 256);
        EXPECT_EQ(entry.bitCount, 32);
        EXPECT_EQ(entry.planes, 1);

        // The image itself is there whole and decodes to its size (the
        // 256-pixel one is a PNG, the others DIBs).
        const auto image = resourceBytes(RT_ICON, entry.id);
        ASSERT_EQ(image.size(), entry.bytesInRes);
        const UniqueIcon icon(CreateIconFromResourceEx(
            reinterpret_cast<PBYTE>(const_cast<std::byte*>(image.data())), static_cast<DWORD>(image.size()),
            TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR));
        ASSERT_NE(icon, nullptr) << GetLastError();
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon.get(), &info));
        const UniqueBitmap colourBitmap(info.hbmColor);
        const UniqueBitmap mask(info.hbmMask);
        BITMAP colour{};
        ASSERT_EQ(GetObjectW(colourBitmap.get(), sizeof colour, &colour), static_cast<int>(sizeof colour));
        EXPECT_EQ(colour.bmWidth, size);
        EXPECT_EQ(colour.bmHeight, size);
        EXPECT_EQ(colour.bmBitsPixel, 32);
    }
}

}  // namespace
