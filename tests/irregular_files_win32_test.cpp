// Windows: a path that names no disk file (a device, a named pipe, a folder) is refused, and
// nothing is loaded. Unlike on Linux, the open itself is not avoided: a pipe's server may see a
// client come and go (see the README).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "index_files.h"
#include "refused_path.h"

using namespace vantrel_test;

TEST(SpecialFiles, DevicesPipesAndFoldersAreRefused) {
    TempDir dir;
    const std::wstring pipeName =
        L"\\\\.\\pipe\\vantrel-test-" + std::to_wstring(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Vantrel_ClearCache();
    for (const std::wstring& path :
         {std::wstring(L"NUL"), std::wstring(L"\\\\.\\NUL"), pipeName, dir.path().wstring()}) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        ExpectRefused(PathString(path.begin(), path.end()));
    }
    CloseHandle(pipe);
    // A disk file beside them still loads.
    const std::wstring index = dir.Index("x.vtrx", {1, 3}).wstring();
    const PathString units(index.begin(), index.end());
    Vantrel_U32 count = 0;
    EXPECT_EQ(Vantrel_Warm(units.c_str(), &count), Vantrel_Ok);
    EXPECT_EQ(count, 2u);
}
