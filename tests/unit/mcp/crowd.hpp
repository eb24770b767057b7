// Local clients on one thread (epoll), each reopened as soon as the server
// closes it: the crowds the bridge's server is measured and tested under.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace selka::mcp::testing {

// What each client of a crowd sends, and what it does with what comes back.
struct Attack {
  std::string opening{};  // sent as soon as it is connected, as fast as the program takes it
  // Then this byte as urgent data (MSG_OOB), once, right behind the opening.
  std::string urgent{};
  // Then `trickle_bytes` of this every `trickle_every`, the first
  // `trickle_after` the connect.
  std::string trickle{};
  std::size_t trickle_bytes = 0;
  std::chrono::steady_clock::duration trickle_every = std::chrono::seconds(1);
  std::chrono::steady_clock::duration trickle_after{};
  // Above zero, a churn: the client closes its connection this long after
  // its connect and opens a new one; one that the program closes sooner is
  // opened anew at that same time.
  std::chrono::steady_clock::duration life{};
  bool reads = true;  // false: never reads a byte of what comes back
  // When the program ends its side, the client keeps its own end open (and
  // goes on sending) until the program resets the connection.
  bool holds = false;
  bool small_windows = false;  // TCP_MAXSEG 536, SO_RCVBUF 2048
};

// Local clients without the token on one thread (epoll), each reopened as
// soon as the program closes it.
class Crowd {
 public:
  Crowd(std::uint16_t port, int count, Attack attack) : port_(port), attack_(std::move(attack)), slots_(count) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (Slot& slot : slots_)
      if (slot.fd >= 0) ::close(slot.fd);
    ::close(epoll_);
  }
  std::size_t reopened() const { return reopened_; }

 private:
  struct Slot {
    int fd = -1;
    bool connected = false;
    bool held = false;  // the program ended its side
    std::size_t opened = 0;   // of the opening
    std::size_t trickled = 0;
    std::chrono::steady_clock::time_point next_trickle;
    std::uint64_t generation = 0;  // of its connection, for the end of its life
  };

  std::uint32_t interest(const Slot& slot) const {
    std::uint32_t events = 0;
    if (!slot.connected || slot.opened < attack_.opening.size()) events |= EPOLLOUT;
    if (!slot.held) events |= EPOLLRDHUP | (attack_.reads ? EPOLLIN : 0u);
    return events;
  }
  void watch(std::size_t i, int op) {
    epoll_event e{interest(slots_[i]), {.u64 = i}};
    ::epoll_ctl(epoll_, op, slots_[i].fd, &e);
  }
  void open(std::size_t i) {
    Slot& slot = slots_[i];
    slot = Slot{.generation = ++generations_};
    if (attack_.life > std::chrono::steady_clock::duration::zero())
      ends_.push_back({std::chrono::steady_clock::now() + attack_.life, i, slot.generation});
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (attack_.small_windows) {
      const int segment = 536, window = 2048;
      ::setsockopt(slot.fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
      ::setsockopt(slot.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    const sockaddr_in address = selka::testing::loopback(port_);
    (void)::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    watch(i, EPOLL_CTL_ADD);
  }
  // The program closed the connection, or it failed: a new one at once,
  // or in a churn at the end of this one's life.
  void reopen(std::size_t i) {
    if (attack_.life > std::chrono::steady_clock::duration::zero()) {
      ::close(slots_[i].fd);
      slots_[i].fd = -1;
      slots_[i].connected = false;
      return;
    }
    open_anew(i);
  }
  void open_anew(std::size_t i) {
    if (slots_[i].fd >= 0) ::close(slots_[i].fd);
    ++reopened_;
    open(i);
  }
  // Sends what it can of `bytes` from `sent` on; false when the program
  // reset the connection.
  bool send_from(Slot& slot, std::string_view bytes, std::size_t& sent, std::size_t most) {
    most = std::min(most, bytes.size() - sent);
    if (most == 0) return true;
    const ssize_t n = ::send(slot.fd, bytes.data() + sent, most, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  // The program ended its side: the client goes, or holds its end.
  void ended(std::size_t i) {
    if (!attack_.holds) return reopen(i);
    slots_[i].held = true;
    watch(i, EPOLL_CTL_MOD);
  }
  void loop() {
    for (std::size_t i = 0; i < slots_.size(); ++i) open(i);
    std::vector<epoll_event> events(1024);
    char sink[16384];
    auto quarter = [](std::chrono::steady_clock::duration d) {
      return static_cast<int>(
          std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 4, 1, 100));
    };
    int pace = attack_.trickle_bytes ? quarter(attack_.trickle_every) : 100;
    if (attack_.life > std::chrono::steady_clock::duration::zero()) pace = std::min(pace, quarter(attack_.life));
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), pace);
      const auto now = std::chrono::steady_clock::now();
      for (int k = 0; k < n; ++k) {
        const std::size_t i = events[k].data.u64;
        Slot& slot = slots_[i];
        if (slot.fd < 0) continue;
        const std::uint32_t happened = events[k].events;
        if (happened & (EPOLLERR | EPOLLHUP)) {
          reopen(i);
          continue;
        }
        if (!slot.connected) {
          if (!(happened & EPOLLOUT)) continue;
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
          if (error != 0) {
            reopen(i);
            continue;
          }
          slot.connected = true;
          slot.next_trickle = now + attack_.trickle_after;
          if (attack_.opening.empty()) watch(i, EPOLL_CTL_MOD);  // nothing to send: no more wake-ups for it
        }
        if (slot.opened < attack_.opening.size()) {
          if (!send_from(slot, attack_.opening, slot.opened, attack_.opening.size())) {
            reopen(i);
            continue;
          }
          if (slot.opened == attack_.opening.size()) {
            if (!attack_.urgent.empty()) (void)::send(slot.fd, attack_.urgent.data(), 1, MSG_OOB | MSG_NOSIGNAL);
            watch(i, EPOLL_CTL_MOD);
          }
        }
        bool end = (happened & EPOLLRDHUP) != 0;
        if (attack_.reads && (happened & EPOLLIN)) {
          const ssize_t got = ::recv(slot.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            reopen(i);
            continue;
          }
          end = end || got == 0;
        }
        if (end && !slot.held) ended(i);
      }
      // Each connection whose life is over, oldest first, ends if the
      // program has not ended it already, and a new one begins.
      while (!ends_.empty() && ends_.front().at <= now) {
        const End end = ends_.front();
        ends_.pop_front();
        if (slots_[end.slot].generation == end.generation) open_anew(end.slot);
      }
      if (!attack_.trickle_bytes) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (!slot.connected || slot.opened < attack_.opening.size() || slot.next_trickle > now) continue;
        if (!send_from(slot, attack_.trickle, slot.trickled, attack_.trickle_bytes)) {
          reopen(i);
          continue;
        }
        slot.next_trickle += attack_.trickle_every;
      }
    }
  }

  struct End {
    std::chrono::steady_clock::time_point at;
    std::size_t slot;
    std::uint64_t generation;
  };

  std::uint16_t port_;
  Attack attack_;
  std::vector<Slot> slots_;
  std::deque<End> ends_;  // by time, as every life is as long
  std::uint64_t generations_ = 0;
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace selka::mcp::testing
