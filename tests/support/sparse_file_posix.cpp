/*
 * Sets the file's length with truncate, then asks stat how many blocks it occupies, because a
 * successful truncate does not tell whether space was allocated. Either failure leaves its reason
 * in why.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sparse_file.h"

namespace vantrel_test {

bool SetSparseSize(const std::filesystem::path& path, std::uint64_t size, std::string* why) {
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        *why = std::string("truncate: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_blocks > 2048 * 512) {
        *why = "the file system allocated the whole file (no sparse files)";
        return false;
    }
    return true;
}

}  // namespace vantrel_test
