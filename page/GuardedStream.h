// The transport of one connection, as the HTTP library reads and writes it,
// with the limits the library itself does not keep: the request's head must
// come whole within a deadline and a byte budget (the library's own read
// time-out is per read, so a client sending one byte a second would stay
// for ever, and it counts no headers), and each write must find room within
// a time-out. Plain socket calls that Winsock has too.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace kestrava::page {

class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, std::chrono::milliseconds headTime, std::size_t headBytes,
                std::chrono::milliseconds writeTime);

  // The head has been read (the library is routing the request): reads from
  // here on are the body's, each within the write time-out.
  void HeadRead() { headRead_ = true; }

  // The client closed its end or the connection broke; false while it is
  // there (also when it sent more bytes, which are left unread).
  bool PeerGone() const;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Milliseconds a read may wait now: to the head's deadline, then the
  // time-out; 0 once the deadline has passed.
  int ReadWaitMs() const;

  const socket_t sock_;
  const std::chrono::steady_clock::time_point headDeadline_;
  const std::size_t headBytes_;
  const int writeMs_;
  bool headRead_ = false;
  std::size_t read_ = 0;
};

// Ends a connection from this side: both directions, then the descriptor.
void CloseConnection(socket_t sock);

}  // namespace kestrava::page
