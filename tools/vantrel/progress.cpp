/*
 * Turns counts of work done into a status text on standard error, drawn at a limited rate. The
 * constructor fixes the mode once; Update stores the newest counts and draws when the interval has
 * passed, and Finish redraws a bar from those stored counts. Describe builds the text for both,
 * and the destructor calls Finish, so an early return still ends the bar's line.
 */
#include "progress.h"

#include <fmt/format.h>

#include <cstdio>

#include "output.h"
#include "platform/tool_platform.h"
#include "text.h"

namespace vantrel_tool {
namespace {

constexpr auto BarInterval = std::chrono::milliseconds(100);
constexpr auto LineInterval = std::chrono::seconds(2);
constexpr int BarCells = 24;

}  // namespace

Progress::Progress(bool enabled, std::string label, std::uint64_t totalWork)
    : mode_(!enabled                         ? Mode::Off
            : sys::StandardErrorIsTerminal() ? Mode::Bar
                                             : Mode::Lines),
      label_(std::move(label)),
      total_(totalWork),
      start_(Clock::now()),
      last_(start_) {}

Progress::~Progress() {
    Finish();
}

// With total 200, work 50 and 10 seconds elapsed: the fraction is 0.25, 6 of 24 cells are filled,
// the text says 25.0%, and the time left is 10 * 150 / 50 = 30 seconds.
std::string Progress::Describe(std::uint64_t work, std::uint64_t records, double elapsed,
                               bool bar) const {
    std::string text = label_;
    // Work beyond the total is clamped, so the bar cannot outgrow its cells; an unknown total
    // avoids the division by zero.
    const double fraction =
        total_ == 0 ? 0 : static_cast<double>(work < total_ ? work : total_) / total_;
    if (bar && total_ > 0) {
        const int filled = static_cast<int>(fraction * BarCells);
        text +=
            fmt::format(" [{}{}]", std::string(filled, '#'), std::string(BarCells - filled, '.'));
    }
    if (total_ > 0) text += fmt::format(" {:5.1f}%", fraction * 100);
    text += fmt::format("  {} records", Grouped(records));
    if (elapsed > 0) text += fmt::format("  {} records/s", PerSecond(records / elapsed));
    // No estimate before any work is done, which would divide by zero, nor once the total is
    // reached.
    if (total_ > 0 && work > 0 && work < total_) {
        text += fmt::format("  {} left", Hms(elapsed * (total_ - work) / work));
    }
    return text;
}

void Progress::Update(std::uint64_t work, std::uint64_t records) {
    if (mode_ == Mode::Off) return;
    // Stored before the interval check, so Finish knows the latest counts even when this call
    // draws nothing.
    lastWork_ = work;
    lastRecords_ = records;
    const Clock::time_point now = Clock::now();
    // last_ begins at the start time, so a job shorter than one interval draws nothing.
    if (now - last_ < (mode_ == Mode::Bar ? Clock::duration(BarInterval) : LineInterval)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const std::string text = Describe(work, records, elapsed, mode_ == Mode::Bar);
    if (mode_ == Mode::Bar) {
        // Pad over whatever a longer previous drawing left behind.
        const std::size_t pad = width_ > text.size() ? width_ - text.size() : 0;
        PrintErr("\r{}{}", text, std::string(pad, ' '));
        // The width without padding: after 60 characters, a text of 55 gets 5 spaces, and the next
        // one is compared with 55.
        width_ = text.size();
        drawn_ = true;
    } else {
        PrintErr("{}\n", text);
    }
    std::fflush(stderr);
}

void Progress::Finish() {
    // Only a bar that was drawn has a line to end. Clearing drawn_ below makes a second call, such
    // as the destructor's, do nothing.
    if (mode_ != Mode::Bar || !drawn_) return;
    // The last drawing at full length, so the bar never stops short of where the job did.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::string text = Describe(lastWork_, lastRecords_, elapsed, true);
    const std::size_t pad = width_ > text.size() ? width_ - text.size() : 0;
    PrintErr("\r{}{}\n", text, std::string(pad, ' '));
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace vantrel_tool
