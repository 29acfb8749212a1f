/*
 * Wraps one socket for the HTTP library, putting a poll with a time limit before each recv and
 * send. While the head comes in, the waits shrink toward one fixed deadline and the bytes count
 * against a budget; HeadRead then switches reads to the write time-out. Refusals and time-outs
 * come back as -1, like a socket error. The stream does not close its socket: that is left to
 * CloseConnection.
 */
#include "page/GuardedStream.h"

#ifndef _WIN32
#include <poll.h>  // on Windows WSAPoll, from winsock2.h (the library's header includes it)
#endif

#include <algorithm>
#include <cstdlib>

namespace kestrava::page {
namespace {

#ifdef _WIN32
constexpr int kBothWays = SD_BOTH;
constexpr int kSendFlags = 0;
#else
constexpr int kBothWays = SHUT_RDWR;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not SIGPIPE
#endif

// True when `events` came within `ms`.
bool WaitFor(socket_t sock, short events, int ms) {
  pollfd fd{};
  fd.fd = sock;
  fd.events = events;
#ifdef _WIN32
  return WSAPoll(&fd, 1, ms) > 0;
#else
  return poll(&fd, 1, ms) > 0;
#endif
}

// The numeric flags avoid a name lookup, which could block; on failure ip and port stay as the
// caller set them.
void NameOf(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

}  // namespace

GuardedStream::GuardedStream(socket_t sock, std::chrono::milliseconds headTime,
                             std::size_t headBytes, std::chrono::milliseconds writeTime)
    : sock_(sock),
      headDeadline_(std::chrono::steady_clock::now() + headTime),
      headBytes_(headBytes),
      writeMs_(static_cast<int>(writeTime.count())) {}

int GuardedStream::ReadWaitMs() const {
  if (headRead_) return writeMs_;
  // Rounded up, so 0.4 ms left gives 1: a 0 here means the deadline has passed, and read refuses
  // on it.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(headDeadline_ -
                                                                 std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool GuardedStream::PeerGone() const {
  if (!WaitFor(sock_, POLLIN, 0)) return false;
  char byte = 0;
  // Readable yet giving 0 is the end of the stream, and -1 an error. The peek leaves a real byte
  // for the next read.
  return recv(sock_, &byte, 1, MSG_PEEK) <= 0;
}

bool GuardedStream::is_readable() const {
  return WaitFor(sock_, POLLIN, ReadWaitMs());
}

bool GuardedStream::is_writable() const {
  return WaitFor(sock_, POLLOUT, writeMs_);
}

ssize_t GuardedStream::read(char* ptr, size_t size) {
  if (!headRead_) {
    if (read_ >= headBytes_) return -1;  // a head this long is no request of ours
    // With a budget of 32768 and 32760 read, at most 8 more are taken; the next read of the head
    // is refused.
    size = std::min(size, headBytes_ - read_);
  }
  const int waitMs = ReadWaitMs();
  // Without the test for 0, poll would still report bytes already there, and a slow head could go
  // on past its deadline.
  if (waitMs == 0 || !WaitFor(sock_, POLLIN, waitMs)) return -1;
  const auto n = recv(sock_, ptr, static_cast<int>(size), 0);
  if (n > 0) read_ += static_cast<std::size_t>(n);
  return n;
}

ssize_t GuardedStream::write(const char* ptr, size_t size) {
  if (!WaitFor(sock_, POLLOUT, writeMs_)) return -1;
  return send(sock_, ptr, static_cast<int>(size), kSendFlags);
}

void GuardedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    NameOf(address, length, ip, port);
  }
}

void GuardedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    NameOf(address, length, ip, port);
  }
}

void CloseConnection(socket_t sock) {
  shutdown(sock, kBothWays);
  httplib::detail::close_socket(sock);
}

}  // namespace kestrava::page
