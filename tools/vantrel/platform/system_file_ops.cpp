// The atomic write's calls, as the system makes them.
#include <random>

#include "platform/atomic_file.h"

namespace vantrel_tool {
namespace {

// Forwards each file call to its sys counterpart; the random engine is the only state it holds,
// and nothing here locks it, so threads drawing names at once would need their own locking.
class SystemOps final : public FileOps {
  public:
    sys::CreateResult CreateNew(const std::string& path, sys::Handle* file,
                                std::string* error) override {
        return sys::CreateNewFile(path, file, error);
    }
    bool Sync(sys::Handle file, std::string* error) override { return sys::SyncFile(file, error); }
    bool Close(sys::Handle file, std::string* error) override { return sys::Close(file, error); }
    sys::PlaceResult Place(const std::string& from, const std::string& to, bool replace,
                           std::string* error) override {
        return sys::PlaceFile(from, to, replace, error);
    }
    bool Remove(const std::string& path) override { return sys::RemoveFile(path); }
    bool SyncFolderOf(const std::string& path, std::string* error) override {
        return sys::SyncFolderOf(path, error);
    }
    // True takes one of the InterruptSlots and false gives it back, so each registered path needs
    // its later release.
    void RemoveOnInterrupt(const std::string& path, bool remove) override {
        // Without a free slot an interrupt leaves the file, as a kill does.
        if (remove) {
            sys::RemoveOnInterrupt(path);
        } else {
            sys::KeepOnInterrupt(path);
        }
    }
    std::uint32_t ProcessId() override { return sys::ProcessId(); }
    std::uint64_t Random() override {
        // The default range is 0 to the largest 64-bit value, which fills all 16 hex digits of a
        // temporary name.
        std::uniform_int_distribution<std::uint64_t> draw;
        return draw(engine_);
    }

  private:
    std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

// One object serves the whole process, built at the first call, so successive names continue a
// single random sequence instead of reseeding.
FileOps& SystemFileOps() {
    static SystemOps ops;
    return ops;
}

}  // namespace vantrel_tool
