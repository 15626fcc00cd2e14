// The C runtime's resize functions fill the new bytes with zeros by writing them; setting
// the end of file does not.
#include <windows.h>

#include "sparse_file.h"

namespace vantrel_test {

bool SetSparseSize(const std::filesystem::path& path, std::uint64_t size, std::string* why) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = "cannot open the file for writing";
        return false;
    }
    DWORD returned = 0;
    // Where the file system has sparse files, the new range then takes no space.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    if (!ok) *why = "SetEndOfFile failed (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(file);
    return ok;
}

}  // namespace vantrel_test
