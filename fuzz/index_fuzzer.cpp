// libFuzzer target: arbitrary bytes as an index file, loaded and queried through the exports
// and checked against the reference (index_check.cpp). A mismatch aborts, so libFuzzer keeps
// the input as a crash.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "index_check.h"

namespace {

// One scratch file per fuzzing process, removed when it exits; in memory where there is a
// memory file system, which halves the cost of an execution.
struct Scratch {
    std::filesystem::path dir;
    Scratch()
        : dir((std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path()) /
              ("vantrel-fuzz-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static Scratch scratch;
    const std::string fault = vantrel_fuzz::CheckIndexBytes(scratch.dir / "input", data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "index check failed: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
