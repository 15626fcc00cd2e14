// The file-service half of the platform layer, in memory, for the seam tests.
#include "fake_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/platform.h"

namespace fake_files {
namespace {

using vantrel::platform::FileHandle;
using vantrel::platform::InvalidFileHandle;
using vantrel::platform::MappingHandle;
using vantrel_test::PathString;

// An entry made by AddFile starts without a size override, so registering a path again also drops
// a size set earlier by SetReportedSize.
struct StoredFile {
    std::vector<unsigned char> bytes;
    bool sizeOverridden = false;
    std::int64_t reportedSize = 0;
};

// One entry per handle, with its own copy of the bytes and the size settled at open. Later calls
// to AddFile or SetReportedSize for the same path affect the next open, not this one.
struct OpenFile {
    std::vector<unsigned char> bytes;  // as the file was when opened
    std::int64_t reportedSize;
};

// Remembers its file so that MapWholeView can reject a mismatched pair and CloseFile can notice a
// mapping still in place.
struct Mapping {
    FileHandle file;
    std::size_t length;
};

struct View {
    MappingHandle mapping;
    std::size_t length;
    std::unique_ptr<std::uint64_t[]> storage;  // 8-byte aligned, as a real view is
};

// The mutex guards everything below it. The platform calls arrive from several threads at once,
// while the test thread reads and changes the same maps.
struct State {
    std::mutex mutex;
    std::map<PathString, StoredFile> files;
    // Kept apart from the log, so ClearLog leaves the open counts alone.
    std::map<PathString, int> opens;
    std::map<FileHandle, OpenFile> liveFiles;
    std::map<MappingHandle, Mapping> liveMappings;
    std::map<std::uintptr_t, View> liveViews;
    // Unmapped views stay allocated (and poisoned) until Reset, so a read after unmapping
    // shows up as wrong data rather than as a crash of the whole test program.
    std::vector<std::unique_ptr<std::uint64_t[]>> unmapped;
    // The closed sets hold handles already released, which is how a second release is told from a
    // release of something unknown.
    std::set<FileHandle> closedFiles;
    std::set<MappingHandle> closedMappings;
    // An address in this set cannot come back as a new view before Reset, because its storage is
    // still held in unmapped and the allocator cannot hand it out again.
    std::set<std::uintptr_t> closedViews;
    // Both counters run on through Reset, so a handle kept from an earlier test does not match a
    // newer resource. They start far apart, so for the first 0x4FF000 opens a file handle passed
    // as a mapping, or the reverse, is not found.
    FileHandle nextFile = 0x1000;
    MappingHandle nextMapping = 0x500000;
    int calls[OpCount] = {};
    // Holds absolute call numbers, compared with calls in Enter. Several failures can be pending
    // for one op.
    std::set<int> failAt[OpCount];
    std::function<void()> hooks[OpCount];
    std::vector<Call> log;
    std::vector<std::string> problems;
};

State& S() {
    static State state;
    return state;
}

// Index into the per-op arrays, which have OpCount elements. A new Op needs OpCount raised with
// it, or the indexing runs past their end.
int Index(Op op) {
    return static_cast<int>(op);
}

// Runs the hook outside the lock, then counts the call; true when it is to fail.
bool Enter(Op op) {
    std::function<void()> hook;
    {
        // The hook is copied under the lock and run from the copy, so it may itself call SetHook
        // or any other function here without deadlock or destroying the function being run.
        std::lock_guard<std::mutex> lock(S().mutex);
        hook = S().hooks[Index(op)];
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(S().mutex);
    // Counting comes after the hook, so a FailNth(op, 1) made inside the hook hits this same call,
    // provided no other thread's call of that op is counted first.
    const int n = ++S().calls[Index(op)];
    // Erasing the number makes each planned failure work once.
    return S().failAt[Index(op)].erase(n) != 0;
}

// The caller must already hold the mutex. It is not recursive, so locking here would deadlock.
void Problem(const std::string& what) {
    S().problems.push_back(what);
}

std::string Hex(std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

const char* Name(Op op) {
    switch (op) {
        case Op::Open:
            return "Open";
        case Op::QuerySize:
            return "QuerySize";
        case Op::CreateMapping:
            return "CreateMapping";
        case Op::MapView:
            return "MapView";
        case Op::UnmapView:
            return "UnmapView";
        case Op::CloseMapping:
            return "CloseMapping";
        case Op::CloseFile:
            return "CloseFile";
        case Op::GuardedRead:
            return "GuardedRead";
    }
    // Reached for a value outside the enumerators.
    return "?";
}

void Reset() {
    std::lock_guard<std::mutex> lock(S().mutex);
    State& s = S();
    s.files.clear();
    s.opens.clear();
    s.liveFiles.clear();
    s.liveMappings.clear();
    s.liveViews.clear();
    s.unmapped.clear();
    s.closedFiles.clear();
    s.closedMappings.clear();
    s.closedViews.clear();
    for (int i = 0; i < OpCount; ++i) {
        s.calls[i] = 0;
        s.failAt[i].clear();
        s.hooks[i] = nullptr;
    }
    s.log.clear();
    s.problems.clear();
}

void AddFile(const PathString& path, std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().files[path] = StoredFile{std::move(bytes)};
}

void SetReportedSize(const PathString& path, std::int64_t size) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // The path must have been registered with AddFile first; at() throws std::out_of_range
    // otherwise.
    StoredFile& file = S().files.at(path);
    file.sizeOverridden = true;
    file.reportedSize = size;
}

void FailNth(Op op, int n) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Turns the relative n into an absolute call number: after 3 calls, n = 1 stores 4, and the
    // next Enter counts to 4 and fails.
    S().failAt[Index(op)].insert(S().calls[Index(op)] + n);
}

void SetHook(Op op, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().hooks[Index(op)] = std::move(hook);
}

std::vector<Call> Log() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().log;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log.clear();
}

std::vector<Op> LoggedOps() {
    std::vector<Op> ops;
    // Log() takes the lock and returns a copy, so this function must not hold the lock itself.
    for (const Call& call : Log()) ops.push_back(call.op);
    return ops;
}

int OpenCount(const PathString& path) {
    std::lock_guard<std::mutex> lock(S().mutex);
    const auto found = S().opens.find(path);
    return found == S().opens.end() ? 0 : found->second;
}

// Counts handles, not paths: one file opened twice counts as two.
int LiveFiles() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().liveFiles.size());
}

int LiveMappings() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().liveMappings.size());
}

int LiveViews() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().liveViews.size());
}

std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().problems;
}

}  // namespace fake_files

namespace vantrel::platform {

using fake_files::Call;
using fake_files::Enter;
using fake_files::Hex;
using fake_files::Op;
using fake_files::Problem;
using fake_files::S;

FileHandle OpenForSharedRead(const PathUnit* path) {
    const bool fail = Enter(Op::Open);
    std::lock_guard<std::mutex> lock(S().mutex);
    const vantrel_test::PathString key(path);
    // Counted before the lookup, so an unregistered path or a forced failure adds to the count
    // too.
    ++S().opens[key];
    const auto found = S().files.find(key);
    if (fail || found == S().files.end()) {
        S().log.push_back(Call{Op::Open, 0, false});
        return InvalidFileHandle;
    }
    const FileHandle handle = S().nextFile++;
    const fake_files::StoredFile& file = found->second;
    S().liveFiles[handle] = fake_files::OpenFile{
        file.bytes,
        file.sizeOverridden ? file.reportedSize : static_cast<std::int64_t>(file.bytes.size())};
    S().log.push_back(Call{Op::Open, handle, true});
    return handle;
}

bool QueryFileSize(FileHandle file, std::int64_t* size) {
    const bool fail = Enter(Op::QuerySize);
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log.push_back(Call{Op::QuerySize, file, !fail});
    const auto found = S().liveFiles.find(file);
    if (found == S().liveFiles.end()) {
        Problem("QuerySize on a file that is not open: " + Hex(file));
        return false;
    }
    // A failed query leaves *size as the caller had it.
    if (fail) return false;
    *size = found->second.reportedSize;
    return true;
}

// The mapping spans the size the caller was told (the file's bytes, or the size a test
// made the size query report), as the POSIX backend's does.
MappingHandle CreateReadOnlyMapping(FileHandle file, std::int64_t size) {
    const bool fail = Enter(Op::CreateMapping);
    std::lock_guard<std::mutex> lock(S().mutex);
    const auto found = S().liveFiles.find(file);
    if (found == S().liveFiles.end()) {
        Problem("CreateMapping on a file that is not open: " + Hex(file));
    } else if (size != found->second.reportedSize || size <= 0) {
        Problem("CreateMapping with size " + std::to_string(size) +
                " where the size query reported " + std::to_string(found->second.reportedSize));
    }
    if (fail || found == S().liveFiles.end() || size <= 0) {
        S().log.push_back(Call{Op::CreateMapping, 0, false});
        return 0;
    }
    const MappingHandle mapping = S().nextMapping++;
    S().liveMappings[mapping] = fake_files::Mapping{file, static_cast<std::size_t>(size)};
    S().log.push_back(Call{Op::CreateMapping, mapping, true});
    return mapping;
}

const unsigned char* MapWholeView(FileHandle file, MappingHandle mapping) {
    const bool fail = Enter(Op::MapView);
    std::lock_guard<std::mutex> lock(S().mutex);
    const auto found = S().liveMappings.find(mapping);
    const auto openFile = S().liveFiles.find(file);
    if (found == S().liveMappings.end() || found->second.file != file ||
        openFile == S().liveFiles.end()) {
        Problem("MapView with a mapping " + Hex(mapping) + " and file " + Hex(file) +
                " that do not belong together or are not live");
        S().log.push_back(Call{Op::MapView, 0, false});
        return nullptr;
    }
    if (fail) {
        S().log.push_back(Call{Op::MapView, 0, false});
        return nullptr;
    }
    const std::size_t length = found->second.length;
    // Rounds up to whole 8-byte words and adds one: a length of 20 gives 27 / 8 + 1 = 4 words, 32
    // bytes. make_unique zeroes them, so where the reported size exceeds the file's bytes the rest
    // of the view reads as zeros; where it is smaller, the view holds just the start of the file.
    fake_files::View view{mapping, length, std::make_unique<std::uint64_t[]>((length + 7) / 8 + 1)};
    std::memcpy(view.storage.get(), openFile->second.bytes.data(),
                std::min(length, openFile->second.bytes.size()));
    // Taken before the move below, which empties view.storage. The heap block stays where it is,
    // so the address remains valid as both the map key and the returned pointer.
    const auto address = reinterpret_cast<std::uintptr_t>(view.storage.get());
    S().liveViews[address] = std::move(view);
    S().log.push_back(Call{Op::MapView, address, true});
    return reinterpret_cast<const unsigned char*>(address);
}

void UnmapView(const unsigned char* view, MappingHandle mapping) {
    // The result is dropped here and in the two close calls: a release returns nothing, so a
    // planned failure for it has no effect beyond being used up.
    Enter(Op::UnmapView);
    std::lock_guard<std::mutex> lock(S().mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(view);
    // Logged before the checks, so a wrong release shows in the log as well as among the problems.
    S().log.push_back(Call{Op::UnmapView, address, true});
    const auto found = S().liveViews.find(address);
    if (found == S().liveViews.end()) {
        Problem(
            (S().closedViews.count(address) ? "view unmapped twice: " : "unknown view unmapped: ") +
            Hex(address));
        return;
    }
    // The view is released all the same, so one mistake does not also show up as a leaked view.
    if (found->second.mapping != mapping) {
        Problem("view " + Hex(address) + " unmapped with another mapping " + Hex(mapping));
    }
    // Must come before the storage is moved away. A 64-bit value read from the old view afterwards
    // is 0xDDDDDDDDDDDDDDDD if it lies within the view's length.
    std::memset(found->second.storage.get(), 0xDD, found->second.length);
    S().unmapped.push_back(std::move(found->second.storage));
    S().liveViews.erase(found);
    S().closedViews.insert(address);
}

void CloseMapping(MappingHandle mapping) {
    Enter(Op::CloseMapping);
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log.push_back(Call{Op::CloseMapping, mapping, true});
    const auto found = S().liveMappings.find(mapping);
    if (found == S().liveMappings.end()) {
        Problem((S().closedMappings.count(mapping) ? "mapping closed twice: "
                                                   : "unknown mapping closed: ") +
                Hex(mapping));
        return;
    }
    // Closing goes ahead after the problem is noted. The view keeps the mapping's handle, so a
    // later UnmapView with that handle still matches.
    for (const auto& [address, view] : S().liveViews) {
        if (view.mapping == mapping) Problem("mapping " + Hex(mapping) + " closed before its view");
    }
    S().liveMappings.erase(found);
    S().closedMappings.insert(mapping);
}

void CloseFile(FileHandle file) {
    Enter(Op::CloseFile);
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log.push_back(Call{Op::CloseFile, file, true});
    const auto found = S().liveFiles.find(file);
    if (found == S().liveFiles.end()) {
        Problem((S().closedFiles.count(file) ? "file closed twice: " : "unknown file closed: ") +
                Hex(file));
        return;
    }
    // A file may have several live mappings, and each one adds its own problem.
    for (const auto& [handle, mapping] : S().liveMappings) {
        if (mapping.file == file) Problem("file " + Hex(file) + " closed before its mapping");
    }
    S().liveFiles.erase(found);
    S().closedFiles.insert(file);
}

bool RunGuardedRead(const unsigned char* begin, std::size_t length, void (*body)(void*),
                    void* context) {
    const bool fail = Enter(Op::GuardedRead);
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        const auto found = S().liveViews.find(address);
        // The lookup is by exact address, so begin must be the start of a view; a pointer further
        // inside is reported too. A length shorter than the view is accepted. The problem is noted
        // without stopping the read.
        if (found == S().liveViews.end() || length > found->second.length) {
            Problem("guarded read of " + std::to_string(length) + " bytes at " + Hex(address) +
                    " outside every live view");
        }
        if (fail) {
            S().log.push_back(Call{Op::GuardedRead, address, false});
            return false;
        }
    }
    // Runs without the lock, so the body can call back into these functions and other threads can
    // carry on. Calls they make meanwhile are logged ahead of this read's entry.
    body(context);
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log.push_back(Call{Op::GuardedRead, address, true});
    return true;
}

}  // namespace vantrel::platform
