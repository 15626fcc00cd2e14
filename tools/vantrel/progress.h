// Progress of a long job on standard error: a bar redrawn in place on a terminal
// (percentage, rate, time left), an occasional plain line otherwise, nothing when quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantrel_tool {

class Progress {
  public:
    // totalWork is the size of the job in whatever unit Update counts (records, bytes);
    // 0 when it is not known, which leaves out the percentage and the time left.
    Progress(bool enabled, std::string label, std::uint64_t totalWork);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Cheap enough to call for every chunk: draws at most ten times a second.
    void Update(std::uint64_t work, std::uint64_t records);
    // Ends the bar's line (the caller reports the outcome itself).
    void Finish();

  private:
    using Clock = std::chrono::steady_clock;
    enum class Mode { Off, Bar, Lines };

    std::string Describe(std::uint64_t work, std::uint64_t records, double elapsed, bool bar) const;

    Mode mode_;
    std::string label_;
    std::uint64_t total_;
    Clock::time_point start_;
    Clock::time_point last_;
    std::uint64_t lastWork_ = 0, lastRecords_ = 0;
    bool drawn_ = false;
    std::size_t width_ = 0;
};

}  // namespace vantrel_tool
