#pragma once
// One export: every log in order, frame by frame, to JSON lines.
//
//   ExportStreams streams{out, holdout_or_null, std::cerr, isatty(2)};
//   ExportResult result = run_export(options, key, streams);
//   // the summary is already on `diagnostics`; exit 1 when result.faulty or result.write_failed
//
// Damaged frames are read past with the log reader's resync and reported on `diagnostics` as
// "error: LOG: <the reader's message>", like a frame that opens but holds no capture record.
// With `terminal` set, a progress line is drawn on `diagnostics` and redrawn in place at most
// ten times a second; otherwise nothing but whole lines is written there. The summary line
// comes last in either case.
//
// Memory: one record and its line, plus the write buffers (capped), plus the digests of
// --dedupe and the lines of --sample.

#include <ostream>

#include "capture/dataset/export_options.hpp"
#include "capture/dataset/export_report.hpp"
#include "capture/store/frame.hpp"

namespace tarvo::capture {

struct ExportStreams {
  std::ostream& out;
  std::ostream* holdout = nullptr;  // required with --holdout
  std::ostream& diagnostics;
  bool terminal = false;
};

struct ExportResult {
  ExportCounts counts;
  double seconds = 0;
  bool faulty = false;        // a log that did not open or read, a damaged frame, a bad record
  bool write_failed = false;  // an output refused a write; the export stopped there
};

ExportResult run_export(const ExportOptions& options, const Key& key, ExportStreams& streams);

}  // namespace tarvo::capture
