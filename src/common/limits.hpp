#pragma once
// Every cap on a growing buffer or a pile of work, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvo::limits {

// Request bodies on POST routes are read whole up to this size; larger ones get 413.
inline constexpr std::size_t max_request_body = 2 * 1024 * 1024;

// Request bodies nested deeper than this (arrays and objects) are refused as not JSON, so no
// later recursive walk of a document can exhaust the stack.
inline constexpr std::size_t max_json_depth = 128;

// Request and mirror records kept in memory; the oldest is evicted first.
inline constexpr std::size_t record_limit = 10000;
// A string a client chose (a model name, a header value) kept past its request, in a request,
// mirror or capture record, is cut to this many bytes at a character boundary. Every other
// member of a record is bounded by the gateway itself, so the record lists are bounded in bytes
// as well as in count.
inline constexpr std::size_t kept_client_string = 256;

// One mirror (a copy of a request sent to the candidate) is stopped after this long, keeping
// what it received so far: long enough for a slow model's longest answers, short enough that a
// candidate which accepts connections but never finishes cannot hold tasks and connections
// forever.
inline constexpr std::chrono::milliseconds mirror_deadline = std::chrono::minutes(5);
// Mirrors in flight at once; past this a request's copy is not sent (a record says it was shed),
// so a stuck candidate costs at most this many tasks and connections.
inline constexpr std::size_t mirrors_in_flight = 256;

// Agreement between the candidate's and the served answers: the most recent scored pairs kept
// for the figures (the oldest leaves first), and how many of them are listed one by one.
inline constexpr std::size_t agreement_window = 10000;
inline constexpr std::size_t agreement_recent = 50;
// Halves of mirrored requests (a served answer or a candidate's) waiting for the other half to be
// compared with, by count and by an estimate of the bytes they hold; past either cap the oldest
// waiting half is dropped (and counted as unpaired). A half waits at most this long: longer than
// a mirror may run, so a slow candidate's answer still finds the served one.
inline constexpr std::size_t pending_halves = 4096;
inline constexpr std::size_t pending_half_bytes = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds pending_half_wait = std::chrono::minutes(6);
// One answer read for scoring keeps at most this many bytes of text, tool names and arguments
// (1 MiB), and at most this many tool calls; a longer answer is not scored (it counts as
// unscored), so one comparison never sorts more than a few million n-grams.
inline constexpr std::size_t scored_answer_bytes = 1024 * 1024;
inline constexpr std::size_t scored_tool_calls = 128;
// An answer of a mirrored request is kept as the bytes that passed (a whole body, or a stream's
// event data) until the scorer reads it off the request path: at most this many bytes (4 MiB,
// about 100 KiB of streamed text in the usual framing); a longer answer is not scored (unscored).
inline constexpr std::size_t scored_raw_bytes = 4 * 1024 * 1024;
// Halves handed to the scorer and not yet read, by count and by the bytes they hold; past either
// a half is dropped and its pair counted as unscored, so a scorer that cannot keep up never piles
// answers up in memory.
inline constexpr std::size_t scoring_queue = 1024;
inline constexpr std::size_t scoring_queue_bytes = 64 * 1024 * 1024;

// Output of one nvidia-smi probe kept in memory (one short line per device is expected); past
// this the probe still drains the pipe, so the tool never blocks, but reports the output as
// unreadable instead of parsing a cut-off row.
inline constexpr std::size_t host_probe_output_cap = 64 * 1024;

// A kernel file read whole (/proc/loadavg, /proc/meminfo, /proc/self/mountinfo, cpu.max); a
// larger one counts as unreadable.
inline constexpr std::size_t kernel_file_cap = 4 * 1024 * 1024;

// One unfinished server-sent-events frame held by a stream decoder; a longer frame is discarded
// (and so missed by metering and capture) while its bytes still pass to the client.
inline constexpr std::size_t max_sse_frame = 1024 * 1024;

// The capture pipeline: captures handed over but not yet written (waiting, or being appended),
// and an estimate of the memory they hold. A capture past either cap is dropped with a warning,
// so a slow or stalled disk never piles up captures in memory. 16384 small captures are about
// 1.6 s of traffic at 10,000 requests per second and a few tens of MiB.
inline constexpr std::size_t capture_backlog = 16384;
inline constexpr std::size_t capture_backlog_bytes = 128 * 1024 * 1024;
// Appends that run on the blocking pool at once; the rest of the backlog waits its turn. Kept
// below the pool's thread count, so a stalled disk always leaves threads for other blocking work.
inline constexpr std::size_t capture_jobs = 2;
// How long the first capture of an idle pipeline waits for others to join its batch, and how
// many must wait before a second append job starts. Captures reach the log this much later; no
// answer waits for them.
inline constexpr std::chrono::milliseconds capture_linger{5};
inline constexpr std::size_t capture_batch = 64;
// An append job seals the captures of its batch one by one and writes their frames together: a
// write goes once the frames waiting reach this many bytes (so it holds at most this plus one
// frame), one system call and one turn of the log's lock per write instead of per capture.
inline constexpr std::size_t capture_write_bytes = 256 * 1024;
// A sync of the capture log (fdatasync) begins at most this long after a write, so that captures
// reach stable storage within a second; one sync covers every write of that interval.
inline constexpr std::chrono::milliseconds capture_sync_interval{500};
// The capture log is walked, checked and searched through a window of this many bytes (1 MiB).
inline constexpr std::size_t capture_scan_window = 1024 * 1024;
// An export of captures to JSON lines gathers its lines in a buffer of this many bytes (256 KiB)
// per output file before each write, so it holds at most this plus one line per file.
inline constexpr std::size_t export_write_bytes = 256 * 1024;

// Redaction scans one text of at most this many bytes (4 MiB); a longer one is refused and the
// capture that holds it is dropped, so one call never does more than eight passes over 4 MiB.
inline constexpr std::size_t redact_scan_limit = 4 * 1024 * 1024;

// The server: a request head (request line and header fields) larger than this gets 431.
inline constexpr std::size_t max_request_head = 64 * 1024;
// A connection's receive buffer (http/read_buffer.hpp) starts at read_buffer_first bytes, room
// for a usual request head and body or a stream's next frames, and grows to the connection's cap
// after a read that filled it. The server's cap: one read takes at most this many bytes.
inline constexpr std::size_t read_buffer_first = 2 * 1024;
inline constexpr std::size_t server_read_buffer = 16 * 1024;
// After refusing a request whose body it will not read, the server keeps discarding what the
// client still sends for this long before it closes, so the client gets to read the refusal.
inline constexpr std::chrono::milliseconds lingering_close{2000};

// The logger: lines waiting for its writer thread, by count and by bytes. Past either, a line is
// dropped and counted, and the writer reports the count once it has room again, so a stalled
// reader of standard error never blocks a thread that logs.
inline constexpr std::size_t log_queue_lines = 8192;
inline constexpr std::size_t log_queue_bytes = 8 * 1024 * 1024;
// The same warning (level, target and message) is written at most this many times a second; the
// rest of that second's are counted and reported in one line.
inline constexpr std::size_t log_repeats_per_second = 10;
// At exit the logger's writer gets this long to write what is queued (a reader of standard error
// that does not read would otherwise hold the process).
inline constexpr std::chrono::milliseconds log_exit_flush{2000};
// Warnings tracked for repeats at once; past this the oldest tracked ones are reported and
// forgotten.
inline constexpr std::size_t log_tracked_warnings = 256;

// The server writes its WARN "connection refused" (with the count since the last one) at most
// once per this interval, however many connections it refuses.
inline constexpr std::chrono::milliseconds refusal_log_interval{10000};

// The outbound client: response bytes received but not yet taken by the reader. Above this the
// transfer is paused until the reader catches up, so a slow client slows its backend down
// instead of piling up the answer in memory.
inline constexpr std::size_t client_unread_body = 64 * 1024;
// Redirects the client follows for one request; past this the request fails.
inline constexpr std::size_t client_max_redirects = 10;
// Idle pooled connections one worker's client keeps open for reuse, and for how long.
inline constexpr std::size_t client_idle_connections = 512;
inline constexpr std::chrono::seconds client_idle_time{90};
// The client's own path for plain http: the largest piece of a body one read hands over (the
// unread bytes of a response are at most this plus one socket read), and the largest response
// head (status line and header fields) it accepts; a longer one is a failed request.
inline constexpr std::size_t plain_read_piece = 16 * 1024;
inline constexpr std::size_t client_response_head = 128 * 1024;
// Finished transfers' curl handles one worker's client keeps for the next transfers.
inline constexpr std::size_t client_spare_handles = 256;
// A whole (non-streamed) answer is held in memory before it is passed on; a larger one is
// treated as a failed read (502) rather than exhausting memory.
inline constexpr std::size_t max_whole_answer = 64 * 1024 * 1024;

// One engine metrics body read by a telemetry scrape. Real expositions are tens to hundreds of
// KiB; a larger body (or one that never ends) becomes the scrape's "could not read" error as
// soon as it passes this, instead of filling memory until the scrape's time limit.
inline constexpr std::size_t max_metrics_body = 8 * 1024 * 1024;

// The longest --drain-timeout taken, in seconds (one hour): a stop is meant to end.
inline constexpr unsigned max_drain_timeout_seconds = 3600;

// Threads of the blocking pool (capture appends, the GPU probe); more work waits its turn.
inline constexpr std::size_t blocking_threads = 4;

// State store: how often a gateway looks for changes another process made to a shared SQLite
// file (well inside the second within which every instance must follow a change); how long a
// commit waits for another process's write to finish before the change is refused as
// unavailable; the longest pause between attempts to reach a store that did not answer.
inline constexpr std::chrono::milliseconds state_poll_interval{100};
inline constexpr std::chrono::milliseconds state_busy_wait{2000};
inline constexpr std::chrono::milliseconds state_retry_max{5000};
// etcd: the time limit of one request; the largest answer read (a range holds the whole
// history at start-up); the longest line of a watch stream (one event carries a transition,
// whose reason may be nearly a whole request body); how often a change is tried again from
// fresh state when other instances changed something between its read and its write.
inline constexpr std::chrono::milliseconds state_request_limit{3000};
inline constexpr std::size_t state_answer_bytes = 256 * 1024 * 1024;
inline constexpr std::size_t state_watch_line = 8 * 1024 * 1024;
inline constexpr int state_commit_attempts = 32;

}  // namespace tarvo::limits
