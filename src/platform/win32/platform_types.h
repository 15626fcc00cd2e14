// Win32 backend: types the platform interface needs in full, without <windows.h>.
#pragma once

namespace vantrel::platform {

// Storage for an SRWLOCK (one pointer, all zero when unlocked); lock_win32.cpp checks the
// layout against the real type.
struct RwLock {
    void* state;
};
inline constexpr RwLock RwLockInit = {nullptr};

// Windows file names are case-insensitive.
inline constexpr bool FoldsAsciiCase = true;

}  // namespace vantrel::platform
