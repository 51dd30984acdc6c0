// tarvo-sse-probe: times streamed chat completions as a client sees them, for bench/run.sh.
// It sends the same paced stream request (the mock upstream's "chunks" and "delay_ms") over
// keep-alive connections and measures, per request, the time from sending the request to the
// first SSE frame (time to first byte) and the gaps between consecutive content frames. A relay
// that buffers shows up as a larger first-byte time and as gaps that bunch (near 0 and near a
// multiple of the pacing) instead of sitting at the pacing.
//
//   tarvo-sse-probe --url http://127.0.0.1:PORT/v1/chat/completions [--requests N]
//                   [--chunks N] [--delay-ms N] [--concurrency N]
//
// Prints one line of name=value pairs (milliseconds): ttfb_p50 ttfb_p99 gap_p50 gap_p99
// gap_max, then frames_per_read (content frames over the reads that brought any of them: 1.00
// when every paced frame arrived on its own), requests, errors. Only 127.0.0.1 targets are accepted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvo::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::uint16_t port = 0;
  std::string path;
  int requests = 40;
  int chunks = 20;
  int delay_ms = 5;
  int concurrency = 1;
};

std::optional<int> parse_int(std::string_view text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Accepts only http://127.0.0.1:PORT/PATH.
bool parse_url(std::string_view url, Options& options) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (url.substr(0, prefix.size()) != prefix) return false;
  url.remove_prefix(prefix.size());
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  auto port = parse_int(url.substr(0, slash), 1, 65535);
  if (!port) return false;
  options.port = static_cast<std::uint16_t>(*port);
  options.path = std::string(url.substr(slash));
  return true;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool have_url = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    std::optional<int> number;
    if (flag == "--url") {
      if (!parse_url(value, options)) return std::nullopt;
      have_url = true;
      continue;
    }
    if (flag == "--requests" && (number = parse_int(value, 1, 100000))) {
      options.requests = *number;
    } else if (flag == "--chunks" && (number = parse_int(value, 2, 10000))) {
      options.chunks = *number;
    } else if (flag == "--delay-ms" && (number = parse_int(value, 0, 10000))) {
      options.delay_ms = *number;
    } else if (flag == "--concurrency" && (number = parse_int(value, 1, 256))) {
      options.concurrency = *number;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || !have_url) return std::nullopt;
  return options;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Undoes chunked transfer coding as bytes arrive and counts the SSE frames completed.
class StreamReader {
 public:
  // Feeds received bytes; returns how many frames ("\n\n") they completed.
  int feed(std::string_view bytes) {
    int frames = 0;
    for (char c : bytes) {
      switch (state_) {
        case State::size:
          if (c == '\n') {
            state_ = remaining_ == 0 ? State::trailer : State::data;
            in_extension_ = false;
          } else if (in_extension_ || hex_value(c) < 0) {
            in_extension_ = true;  // ";name=value" or the line's "\r"
          } else {
            remaining_ = remaining_ * 16 + static_cast<std::size_t>(hex_value(c));
          }
          break;
        case State::data:
          if (c == '\n' && last_ == '\n') ++frames;
          last_ = c;
          if (--remaining_ == 0) state_ = State::data_end;
          break;
        case State::data_end:
          if (c == '\n') state_ = State::size;
          break;
        case State::trailer:
          if (c == '\n') done_ = true;
          break;
      }
    }
    return frames;
  }
  [[nodiscard]] bool done() const { return done_; }

 private:
  enum class State { size, data, data_end, trailer };
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  State state_ = State::size;
  bool in_extension_ = false;
  std::size_t remaining_ = 0;
  char last_ = 0;
  bool done_ = false;
};

struct Samples {
  std::vector<double> ttfb;
  std::vector<double> gaps;
  std::size_t frames = 0;  // content frames of complete streams
  std::size_t reads = 0;   // reads that brought at least one of them
  int errors = 0;
};

class Client {
 public:
  explicit Client(const Options& options) : options_(options) {}
  ~Client() { disconnect(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One streamed request; false when it did not come back as a complete stream of the
  // expected frames.
  bool run_once(Samples& out) {
    if (fd_ < 0 && !connect_()) return false;
    const std::string body =
        R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"Say hello."}],)"
        R"("mock":{"chunks":)" +
        std::to_string(options_.chunks) + R"(,"delay_ms":)" + std::to_string(options_.delay_ms) +
        "}}";
    const std::string request = "POST " + options_.path +
                                " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                                "content-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const Clock::time_point sent = Clock::now();
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return fail();
    }
    std::string head;
    StreamReader reader;
    std::vector<Clock::time_point> frames;
    std::size_t reads = 0;
    char buffer[65536];
    while (!reader.done()) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return fail();
      const Clock::time_point now = Clock::now();
      std::string_view bytes(buffer, static_cast<std::size_t>(got));
      if (!head_done_) {
        head.append(bytes);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head.compare(0, 12, "HTTP/1.1 200") != 0 || head.find("chunked") == std::string::npos) {
          return fail();
        }
        head_done_ = true;
        bytes = std::string_view(head).substr(end + 4);
      }
      const auto fed = static_cast<std::size_t>(reader.feed(bytes));
      if (fed > 0 && frames.size() < static_cast<std::size_t>(options_.chunks)) ++reads;
      frames.insert(frames.end(), fed, now);
    }
    head_done_ = false;
    // Content frames, then the finish-reason frame, the usage frame and [DONE].
    if (frames.size() != static_cast<std::size_t>(options_.chunks) + 3) return fail();
    out.ttfb.push_back(ms_between(sent, frames.front()));
    out.frames += static_cast<std::size_t>(options_.chunks);
    out.reads += reads;
    for (int i = 1; i < options_.chunks; ++i)
      out.gaps.push_back(ms_between(frames[i - 1], frames[i]));
    return true;
  }

 private:
  bool connect_() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
    return true;
  }
  bool fail() {
    disconnect();
    return false;
  }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    head_done_ = false;
  }

  const Options& options_;
  int fd_ = -1;
  bool head_done_ = false;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: tarvo-sse-probe --url http://127.0.0.1:PORT/PATH [--requests N] "
                 "[--chunks N] [--delay-ms N] [--concurrency N]\n");
    return 2;
  }
  Samples all;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < options->concurrency; ++t) {
    threads.emplace_back([&, t] {
      Samples mine;
      Client client(*options);
      for (int i = t; i < options->requests; i += options->concurrency) {
        if (!client.run_once(mine)) ++mine.errors;
      }
      std::lock_guard lock(mutex);
      all.ttfb.insert(all.ttfb.end(), mine.ttfb.begin(), mine.ttfb.end());
      all.gaps.insert(all.gaps.end(), mine.gaps.begin(), mine.gaps.end());
      all.frames += mine.frames;
      all.reads += mine.reads;
      all.errors += mine.errors;
    });
  }
  for (auto& thread : threads) thread.join();
  const double gap_max = all.gaps.empty() ? 0 : *std::max_element(all.gaps.begin(), all.gaps.end());
  std::printf(
      "ttfb_p50=%.3f ttfb_p99=%.3f gap_p50=%.3f gap_p99=%.3f gap_max=%.3f frames_per_read=%.2f "
      "requests=%zu errors=%d\n",
      percentile(all.ttfb, 50), percentile(all.ttfb, 99), percentile(all.gaps, 50),
      percentile(all.gaps, 99), gap_max,
      all.reads == 0 ? 0.0 : static_cast<double>(all.frames) / static_cast<double>(all.reads),
      all.ttfb.size(), all.errors);
  return all.errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarvo::bench

int main(int argc, char** argv) {
  return tarvo::bench::run(argc, argv);
}
