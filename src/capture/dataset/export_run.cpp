/*
 * Drives an export from the capture logs to the output streams. Each frame that opens is parsed,
 * checked against the filters and the digests already seen, and given a side, main or holdout.
 * Without a sample its line goes into that side's buffer at once; with one it is offered to the
 * reservoir, and lines are written only after the logs have been read. One result object gathers
 * the counts that the progress and summary texts show. A fault in a log is reported and passed
 * over, whereas a refused write ends the reading.
 */
#include "capture/dataset/export_run.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture/dataset/dataset_line.hpp"
#include "capture/dataset/record_view.hpp"
#include "capture/dataset/reservoir.hpp"
#include "capture/store/frame_reader.hpp"
#include "common/limits.hpp"

namespace tarvo::capture {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is read once per this many frames, not per frame.
constexpr std::uint64_t frames_per_clock_read = 64;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

// Erases the line the cursor stands on (the progress line).
constexpr std::string_view clear_line = "\r\x1b[K";

// Lines bound for one output, written in blocks.
class LineBuffer {
 public:
  explicit LineBuffer(std::ostream* out) : out_(out) {}

  std::string& text() { return text_; }
  // Writes the gathered lines once they reach the block size (or always, with `force`);
  // false when the output refused them.
  bool flush(bool force = false) {
    // A null output stands for an export without a holdout stream, so it counts as success, as
    // does an empty buffer.
    if (out_ == nullptr || text_.empty()) return true;
    if (!force && text_.size() < limits::export_write_bytes) return true;
    out_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
    // Cleared even if the write was refused: the callers stop the export then, so the block is not
    // tried again.
    text_.clear();
    return static_cast<bool>(*out_);
  }

 private:
  std::ostream* out_;
  std::string text_;
};

// Holds references to the options, key and streams, which must outlive it, and serves a single
// run, since the counts and the seen digests are not reset.
class Exporter {
 public:
  Exporter(const ExportOptions& options, const Key& key, ExportStreams& streams)
      : options_(options),
        key_(key),
        streams_(streams),
        main_(&streams.out),
        holdout_(streams.holdout) {
    if (options.sample) reservoir_.emplace(*options.sample, options.seed);
    // From here holdout_lines has a value exactly when a holdout share was given, which lets the
    // later increments dereference it unchecked.
    if (options.holdout_basis_points) result_.counts.holdout_lines = 0;
  }

  ExportResult run() {
    for (const auto& log : options_.logs) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(log, ec);
      // A log whose size cannot be read adds nothing to the total and is not reported here.
      if (!ec) result_.counts.bytes_total += size;
    }
    draw();
    for (const auto& log : options_.logs) {
      if (!read_log(log)) break;
    }
    // The sample has to pass through the buffers before the forced flush below, or its last lines
    // would stay in memory.
    if (!result_.write_failed && reservoir_) write_sample();
    if (!result_.write_failed && !(main_.flush(true) && holdout_.flush(true))) {
      result_.write_failed = true;
    }
    if (!result_.write_failed) {
      // The streams may buffer too, so a failed write can show only after this flush; their state
      // is therefore checked once more.
      streams_.out.flush();
      if (streams_.holdout != nullptr) streams_.holdout->flush();
      result_.write_failed = !streams_.out || (streams_.holdout != nullptr && !*streams_.holdout);
    }
    result_.seconds = elapsed();
    if (streams_.terminal) streams_.diagnostics << clear_line;
    streams_.diagnostics << summary_text(result_.counts, result_.seconds) << '\n';
    streams_.diagnostics.flush();
    return result_;
  }

 private:
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void report(const std::string& log, const std::string& message) {
    result_.faulty = true;
    // The progress line is wiped first so that the error does not run into its remains, and is
    // drawn again below the message.
    if (streams_.terminal) streams_.diagnostics << clear_line;
    streams_.diagnostics << "error: " << log << ": " << message << '\n';
    if (streams_.terminal) draw();
  }

  void draw() {
    if (!streams_.terminal) return;
    streams_.diagnostics << '\r' << progress_text(result_.counts, elapsed()) << "\x1b[K";
    streams_.diagnostics.flush();
    drawn_ = Clock::now();
  }

  void tick() {
    if (!streams_.terminal || ++since_clock_ < frames_per_clock_read) return;
    since_clock_ = 0;
    if (Clock::now() - drawn_ >= redraw_interval) draw();
  }

  // False when an output failed and the export must stop.
  bool read_log(const std::string& log) {
    std::ifstream in(log, std::ios::binary);
    if (!in) {
      report(log, "cannot open the capture log");
      return true;
    }
    FrameReader reader(in, key_, FrameReader::Resync::on);
    // Bytes of the earlier logs are carried over, so that progress spans all of them: with 1000
    // bytes read before, an offset of 250 in this log gives 1250.
    const std::uint64_t base = result_.counts.bytes_read;
    for (auto item = reader.next(); !std::holds_alternative<FrameReader::End>(item);
         item = reader.next()) {
      result_.counts.bytes_read = base + reader.offset();
      if (const auto* fault = std::get_if<FrameFault>(&item)) {
        report(log, fault->message());
      } else if (const auto* skip = std::get_if<Skip>(&item)) {
        report(log, skip->message());
      } else if (!take(log, std::get<Frame>(item))) {
        return false;
      }
      tick();
    }
    result_.counts.bytes_read = base + reader.offset();
    // Reaching the end of a file does not set the bad bit, so this singles out a real read error.
    if (in.bad()) {
      report(log, "reading failed at offset " + std::to_string(reader.offset()));
    }
    return true;
  }

  // One opened frame; false when an output failed.
  bool take(const std::string& log, const Frame& frame) {
    // The view's raw members point into frame.record, so none of them may be kept past this call.
    auto view = read_record(frame.record);
    if (!view) {
      const bool json = is_json_object(frame.record);
      report(log, "frame at offset " + std::to_string(frame.offset) + " opened but holds no " +
                      (json ? "capture record" : "JSON record"));
      return true;
    }
    ++result_.counts.frames;
    auto& counts = result_.counts;
    auto why = skip_reason(*view, options_);
    // The digest goes in last, after the other filters. A record skipped for another reason thus
    // leaves no digest, and a later acceptable one with the same request is still exported.
    if (!why && options_.dedupe && !seen_.insert(request_digest(*view))) {
      why = SkipReason::duplicate;
    }
    if (why) {
      ++counts.skipped[static_cast<std::size_t>(*why)];
      return true;
    }
    // The side is settled before sampling and travels with the line, so write_sample does not need
    // the record again.
    const bool held_out =
        options_.holdout_basis_points && in_holdout(*view, *options_.holdout_basis_points);
    if (reservoir_) {
      line_.clear();
      append_line(line_, *view, options_.format);
      reservoir_->offer(line_, held_out);
      return true;
    }
    LineBuffer& buffer = held_out ? holdout_ : main_;
    append_line(buffer.text(), *view, options_.format);
    ++counts.lines;
    if (held_out) ++*counts.holdout_lines;
    if (!buffer.flush()) {
      result_.write_failed = true;
      return false;
    }
    return true;
  }

  // Sampled lines are counted here and not in take(), because a line offered earlier may have been
  // replaced since.
  void write_sample() {
    result_.counts.sampled_from = reservoir_->offered();
    for (auto& kept : reservoir_->take()) {
      LineBuffer& buffer = kept.holdout ? holdout_ : main_;
      buffer.text() += kept.line;
      ++result_.counts.lines;
      if (kept.holdout) ++*result_.counts.holdout_lines;
      if (!buffer.flush()) {
        result_.write_failed = true;
        return;
      }
    }
  }

  const ExportOptions& options_;
  const Key& key_;
  ExportStreams& streams_;
  LineBuffer main_;
  LineBuffer holdout_;
  std::optional<Reservoir> reservoir_;
  DigestSet seen_;
  std::string line_;
  ExportResult result_;
  Clock::time_point start_ = Clock::now();
  // Must stay declared after start_, since members are initialised in order of declaration.
  Clock::time_point drawn_ = start_;
  std::uint64_t since_clock_ = 0;
};

}  // namespace

ExportResult run_export(const ExportOptions& options, const Key& key, ExportStreams& streams) {
  return Exporter(options, key, streams).run();
}

}  // namespace tarvo::capture
