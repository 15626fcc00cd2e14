// libFuzzer target: each input decoded into an index file and its queries (index_input.h),
// written once, then loaded and queried through the exports and checked exactly against
// the reference (index_check.cpp). A mismatch aborts, so libFuzzer keeps the input as a
// crash.
//
// Decoding rather than a custom mutator: libFuzzer's own mutations of a few dozen bytes
// then move a file's size, scores, query and capacity independently, and the same decoder
// lets the corpus replay on the Windows build, where no fuzzer runs. Arbitrary bytes still
// reach the loader as the decoder's raw inputs (first byte 0xFE or 0xFF).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "index_check.h"

namespace {

// One file per fuzzing process, kept open and rewritten in place: one write (and a
// truncation where it shrinks) per input; an input the checker runs on the still-cached
// file rewrites only its records. In memory where there is a memory file system.
class RewrittenFile : public vantrel_fuzz::Scratch {
  public:
    RewrittenFile() : Scratch(Folder() / "input") {
        std::filesystem::create_directories(file().parent_path());
        fd_ = open(file().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) Fail("cannot create the scratch file");
    }
    ~RewrittenFile() override {
        close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(file().parent_path(), ignored);
    }
    void Write(const std::vector<unsigned char>& bytes) override {
        WriteFrom(bytes, 0);
        if (bytes.size() < size_ && ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) {
            Fail("cannot size the scratch file");
        }
        size_ = bytes.size();
    }
    bool RewritesInPlace() const override { return true; }
    void Rewrite(const std::vector<unsigned char>& bytes, std::size_t from) override {
        if (bytes.size() != size_) Fail("rewrite of another size");
        WriteFrom(bytes, from);
    }

  private:
    void WriteFrom(const std::vector<unsigned char>& bytes, std::size_t done) {
        while (done < bytes.size()) {
            const ssize_t n =
                pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) Fail("cannot write the scratch file");
            done += static_cast<std::size_t>(n);
        }
    }
    static std::filesystem::path Folder() {
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        return base / ("vantrel-fuzz-" + std::to_string(getpid()));
    }
    [[noreturn]] static void Fail(const char* what) {
        std::perror(what);
        std::abort();
    }
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static RewrittenFile scratch;
    static vantrel_fuzz::Checker checker(scratch);
    const std::string fault = checker.Check(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "index check failed: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
