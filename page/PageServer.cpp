#include "page/PageServer.h"

// Connections waiting to be accepted. The library's own 5 drops the rest of
// a burst (every page reconnecting after a restart), and those clients try
// again only after a second or more. Debian's library is built with 5: its
// listening socket is told again below.
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#include <httplib.h>

#include <atomic>
#include <thread>

#include "page/GuardedStream.h"

namespace kestrava::page {
namespace {

using httplib::Request;
using httplib::Response;
using Handled = httplib::Server::HandlerResponse;

constexpr auto kStreamWait = std::chrono::milliseconds(1000);  // between looks at the client
// A stream sends at most one state in this time: with 16 slots flashing the
// board changes dozens of times a second, and 200 pages each sent every one
// of them slowed the station by a quarter (bench/page_bench.py). A change
// still goes out within this time and the time to send it.
constexpr auto kStreamSpacing = std::chrono::milliseconds(200);
constexpr auto kStreamComment = std::chrono::seconds(15);  // keeps proxies from closing it
constexpr const char* kRetryMs = "1000";  // how soon a browser comes back after a drop

// The connection the library is working on, on this thread: set for the
// whole of one request, so that its handlers can reach the transport.
thread_local GuardedStream* tConnection = nullptr;

// One request per connection, through a GuardedStream: the library parses
// and answers, the stream keeps the limits.
class GuardedServer final : public httplib::Server {
 public:
  // Once bound: listening again changes the backlog (Linux; Windows keeps
  // the first, which its header-only build sets from the macro above).
  void WidenBacklog() { ::listen(svr_sock_, CPPHTTPLIB_LISTEN_BACKLOG); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    GuardedStream stream(sock, std::chrono::seconds(PageServer::kHeadSeconds),
                         PageServer::kHeadBytes, std::chrono::seconds(PageServer::kWriteSeconds));
    tConnection = &stream;
    bool closed = false;
    // The page serves no ranges: each answer is whole (200), as a server
    // may answer a Range. Served, 2,000 ranges of an 8 KB request made a
    // 32 MB answer held in memory until the client read it.
    const bool answered =
        process_request(stream, true, closed, [](Request& req) { req.ranges.clear(); });
    tConnection = nullptr;
    CloseConnection(sock);
    return answered;
  }
};

// The listening socket is this station's alone. The library's default lets
// a second station bind the same port on Linux (SO_REUSEPORT: both listen,
// and the kernel shares the connections between them); a port that is taken
// must be refused instead. SO_REUSEADDR still lets a restarted station bind
// while the last run's connections wait out their TIME_WAIT; on Windows,
// where that option would let another program take the port over,
// SO_EXCLUSIVEADDRUSE keeps it.
void OwnPortOnly(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes), sizeof yes);
#else
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

void Plain(Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

class PageServer::Impl {
 public:
  explicit Impl(const StationBoard& board) : board_(board) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_.set_socket_options(OwnPortOnly);
    server_.set_keep_alive_max_count(1);
    server_.set_write_timeout(kWriteSeconds, 0);
    server_.set_payload_max_length(0);
    server_.set_default_headers({{"Accept-Ranges", "none"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"Cache-Control", "no-store"},
                                 {"Referrer-Policy", "no-referrer"}});
    server_.set_pre_routing_handler(
        [this](const Request& req, Response& res) { return Admit(req, res); });
    server_.set_error_handler([](const Request&, Response& res) {
      if (res.body.empty() && res.status == 404) res.set_content("Not found\n", "text/plain");
    });
    server_.Get("/", [](const Request&, Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                     "connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
      res.set_content(kStationPageHtml, "text/html; charset=utf-8");
    });
    server_.Get("/api/state", [this](const Request&, Response& res) {
      res.set_content(board_.StateJson(), "application/json");
    });
    server_.Get("/api/events", [this](const Request&, Response& res) { Stream(res); });
  }

  bool Start(const std::string& host, int port, std::string* error) {
    const int bound =
        port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
      *error = "cannot listen on " + host + " port " + std::to_string(port) +
               " (taken, or not an address of this machine)";
      return false;
    }
    port_ = bound;
    server_.WidenBacklog();
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listening_ = false;
    });
    // stop() does nothing to a server that has not begun to listen.
    while (listening_ && !server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    server_.stop();
    thread_.join();  // also the pool's threads, each stream ended
  }

  int port_ = 0;
  std::vector<std::string> names_;  // set before Start, only read after

 private:
  // Before any route: the request as a whole, now that its head is in.
  Handled Admit(const Request& req, Response& res) const {
    if (tConnection != nullptr) tConnection->HeadRead();
    if (!HostAnswered(req.get_header_value("Host"), names_)) {
      Plain(res, 421, "This station does not answer to that name; ask for it by its address\n");
      return Handled::Handled;
    }
    // The library adds four of its own to the client's (REMOTE_ADDR,
    // REMOTE_PORT, LOCAL_ADDR, LOCAL_PORT) before routing.
    constexpr std::size_t kAddedByTheLibrary = 4;
    if (req.headers.size() > kMaxHeaders + kAddedByTheLibrary) {
      Plain(res, 431, "Too many header fields\n");
      return Handled::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      Plain(res, 405, "This page is read-only\n");
      return Handled::Handled;
    }
    const std::string length = req.get_header_value("Content-Length");
    if (req.has_header("Transfer-Encoding") || (!length.empty() && length != "0")) {
      Plain(res, 413, "No request here takes a body\n");
      return Handled::Handled;
    }
    return Handled::Unhandled;
  }

  // The event stream: the state at once, then after each change.
  void Stream(Response& res) {
    if (streams_.fetch_add(1) >= kMaxStreams) {
      streams_.fetch_sub(1);
      Plain(res, 503, "Too many open pages; try again later\n");
      return;
    }
    struct Progress {
      bool first = true;
      uint64_t sent = 0;
      std::chrono::steady_clock::time_point sentAt{};   // the last state's
      std::chrono::steady_clock::time_point wroteAt{};  // anything's
    };
    auto progress = std::make_shared<Progress>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, progress](size_t, httplib::DataSink& sink) {
          Progress& p = *progress;
          uint64_t now = board_.Changes();
          if (!p.first) {
            std::this_thread::sleep_until(p.sentAt + kStreamSpacing);
            now = board_.WaitForChange(p.sent, kStreamWait);
          }
          if (board_.Closed() || stopping_) {
            sink.done();
            return true;
          }
          std::string text;
          if (p.first) text = std::string("retry: ") + kRetryMs + "\n\n";
          if (p.first || now != p.sent) {
            // The counter read before the JSON: a change in between is sent
            // again, never missed.
            text += "event: state\nid: " + std::to_string(now) + "\ndata: " + board_.StateJson() +
                    "\n\n";
            p.sent = now;
            p.sentAt = std::chrono::steady_clock::now();
          } else if (tConnection != nullptr && tConnection->PeerGone()) {
            return false;
          } else if (std::chrono::steady_clock::now() - p.wroteAt < kStreamComment) {
            return true;
          } else {
            text = ":\n\n";
          }
          p.first = false;
          p.wroteAt = std::chrono::steady_clock::now();
          return sink.write(text.data(), text.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
  }

  const StationBoard& board_;
  GuardedServer server_;
  std::thread thread_;
  std::atomic<bool> listening_{true};
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};
};

PageServer::PageServer(const StationBoard& board) : impl_(std::make_unique<Impl>(board)) {}

PageServer::~PageServer() {
  Stop();
}

void PageServer::AnswerTo(std::vector<std::string> names) {
  impl_->names_ = std::move(names);
}

bool PageServer::Start(const std::string& host, int port, std::string* error) {
  return impl_->Start(host, port, error);
}

int PageServer::Port() const {
  return impl_->port_;
}

void PageServer::Stop() {
  impl_->Stop();
}

}  // namespace kestrava::page
