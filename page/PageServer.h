// The station's web page and its data over HTTP, read-only:
//   GET /             the page (one HTML file, built into the program)
//   GET /api/state    the board's JSON (StationBoard::StateJson)
//   GET /api/events   Server-Sent Events: "state" with the same JSON at once
//                     and after each change, a comment line now and then
// Anything else is 404 (no file is ever served from disk), a method other
// than GET or HEAD is 405, a request with a body 413.
//
// Each connection is one request. Its head (request line and headers) must
// come whole within kHeadSeconds and kHeadBytes, with at most kMaxHeaders
// header lines, or the connection is answered 400/414/431 where the library
// can still say so, and dropped otherwise. A client that stops reading is
// dropped after kWriteSeconds. At most kMaxStreams event streams are open at
// once (the thread pool has room for them and for plain requests beside);
// one more is answered 503.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "page/StationBoard.h"

namespace kestrava::page {

class PageServer {
 public:
  static constexpr int kHeadSeconds = 5;
  static constexpr std::size_t kHeadBytes = 32 * 1024;
  static constexpr std::size_t kMaxHeaders = 64;
  static constexpr int kWriteSeconds = 5;
  static constexpr int kMaxStreams = 224;
  static constexpr int kThreads = 256;

  explicit PageServer(const StationBoard& board);
  ~PageServer();  // Stop
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The names a request's Host may give besides an IP address and
  // "localhost" (any case, a port after them or not); before Start. A
  // request that names another is answered 421: a web page that a
  // supervisor opens elsewhere could otherwise have its own name re-pointed
  // at this station (DNS rebinding) and read the page as its own.
  void AnswerTo(std::vector<std::string> names);

  // Listens on `host` (an address, "127.0.0.1" or "::1" or any other) at
  // `port`, 0 for a free one, and serves on threads of its own. False with
  // `error` when the address cannot be had.
  bool Start(const std::string& host, int port, std::string* error);

  // The port listened on, once started.
  int Port() const;

  // Stops listening and ends the event streams: at once when the board has
  // been closed, else within a second. Waits for the server's threads.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the value of a request's Host header names this station: an IP
// address (v4, or v6 in brackets), "localhost", or one of `names`; an absent
// header (HTTP/1.0) too.
bool HostAnswered(const std::string& host, const std::vector<std::string>& names);

// "127.0.0.1:8080" -> {"127.0.0.1", 8080}; "8080" -> {"127.0.0.1", 8080};
// "[::1]:8080" -> {"::1", 8080}. False for a port that is not 0..65535 or
// an address left empty.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};
bool ParseListenAddress(const std::string& text, ListenAddress* out);

// True for 127.0.0.0/8, ::1 and "localhost": the page cannot be seen from
// other machines.
bool IsLoopback(const std::string& host);

// The page itself (page/station.html, built into the program).
extern const char* const kStationPageHtml;

}  // namespace kestrava::page
