// Starts the tool with CreateProcessW and a UTF-16 command line, so arguments outside the
// ANSI code page reach it intact.
#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "run_tool.h"
#include "run_tool_backend.h"

namespace vantrel_tool_test::backend {
namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

HANDLE Inheritable(const std::filesystem::path& path, bool write) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const HANDLE h = CreateFileW(
        path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
    return h;
}

}  // namespace

unsigned long ProcessId() {
    return GetCurrentProcessId();
}

int Run(const std::vector<std::string>& args, const std::filesystem::path& in,
        const std::filesystem::path& out, const std::filesystem::path& err) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path tool = std::filesystem::path(self).parent_path() / L"vantrel.exe";
    std::wstring commandLine = Quote(tool.wstring());
    for (const std::string& a : args) commandLine += L" " + Quote(Utf8Path(a).wstring());

    // Runs started from several threads at once: each child inherits only its own streams,
    // which exist (inheritable) only while this lock is held.
    static std::mutex starting;
    std::unique_lock<std::mutex> lock(starting);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = Inheritable(in, false);
    startup.hStdOutput = Inheritable(out, true);
    startup.hStdError = Inheritable(err, true);
    PROCESS_INFORMATION process = {};
    // Wine under load now and then fails a process start that succeeds a moment later;
    // that says nothing about the tool, so a start is tried a few times.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) Sleep(200);
        started = CreateProcessW(tool.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &process);
        if (!started) error = GetLastError();
    }
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    lock.unlock();
    if (!started) {
        throw std::runtime_error("cannot start " + tool.string() + " (error " +
                                 std::to_string(error) + ")");
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// Text-mode output ends lines with CRLF here; the tests compare LF-ended lines.
std::string Written(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
    }
    return text;
}

}  // namespace vantrel_tool_test::backend
