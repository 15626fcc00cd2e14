// An in-memory stand-in for the platform's file services, linked into the seam tests in
// place of the real backend (the real lock backend stays). Tests register named files,
// make a chosen call fail, hook a call to block a thread at a known point, and read back
// the log of calls and the resources still held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "index_files.h"

namespace fake_files {

enum class Op {
    Open,           // OpenForSharedRead
    QuerySize,      // QueryFileSize
    CreateMapping,  // CreateReadOnlyMapping
    MapView,        // MapWholeView
    UnmapView,
    CloseMapping,
    CloseFile,
    GuardedRead,  // RunGuardedRead (logged once the body has run, or was refused)
};
inline constexpr int OpCount = 8;

const char* Name(Op op);

// One call as it happened. `handle` is what the call was given (the view's address for
// UnmapView), except for the calls that make a resource: Open, CreateMapping and MapView
// log what they returned (0 for a failure). `ok` is false for a call made to fail.
struct Call {
    Op op;
    std::uintptr_t handle;
    bool ok;
};

// Forgets every file, failure, hook, log entry, count and problem. Call it only with
// nothing held (after the cache was cleared).
void Reset();

// Registers (or replaces) a file under exactly these units. Opening any other path fails.
void AddFile(const vantrel_test::PathString& path, std::vector<unsigned char> bytes);
// Makes the size query report `size` for the file instead of its length.
void SetReportedSize(const vantrel_test::PathString& path, std::int64_t size);

// The n-th call of `op` from now on (1 = the next one) fails; other calls are unaffected.
// A GuardedRead failure skips the body and reports a faulted read.
void FailNth(Op op, int n);
// Runs `hook` at the start of every call of `op` (before it is logged), outside the
// fake's own lock, so that a hook may block until a test lets it go. Empty to remove.
void SetHook(Op op, std::function<void()> hook);

std::vector<Call> Log();
void ClearLog();
// The ops of the log, in order.
std::vector<Op> LoggedOps();
// How often `path` was opened (successful opens and failed ones alike).
int OpenCount(const vantrel_test::PathString& path);

// Resources made and not yet released.
int LiveFiles();
int LiveMappings();
int LiveViews();

// Misuse seen so far: a release of something not held or released twice, a release out
// of order (a mapping closed while its view is mapped, a file closed while a mapping or
// view of it is live), a call given a handle that is not live. Empty when all was well.
std::vector<std::string> Problems();

}  // namespace fake_files
