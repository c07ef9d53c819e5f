// The descriptors the host's connections hold (their sockets and their
// bodies' spool files) within the cap its descriptor limit leaves them, and
// which connection is closed when new clients need room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "request_body.h"

namespace tavrin_iis {

class Connection;

class ConnectionRoom final : public DescriptorBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection waiting on its client for a request's head is closed to
  // make room only once it has waited this long: a new client's head (or
  // its TLS handshake) may be on its way, and a keep-alive client may be
  // about to send its next request.
  static constexpr auto kIdleGrace = std::chrono::seconds(1);

  // `freed` is told (on any thread) whenever a descriptor goes back.
  explicit ConnectionRoom(std::function<void()> freed) : freed_(std::move(freed)) {}
  // Replaces it; only while no other thread uses the room.
  void on_freed(std::function<void()> freed) { freed_ = std::move(freed); }

  void set_cap(long cap) { cap_ = cap; }
  // The cap now: lowered for a while after accepting ran out of descriptors.
  long cap() const;
  // Accepting failed for want of descriptors: the requests being served
  // need more than was left for them. Until `until`, the connections keep
  // `headroom` fewer descriptors than they hold now.
  void lower_cap(long headroom, Clock::time_point until);
  // Whether a new connection must wait: the cap is reached, counting the
  // bodies that wait for a descriptor (they come first).
  bool full() const { return held_ + descriptor_waiters_ >= cap(); }
  long held() const { return held_; }

  // A connection's socket.
  void opened() { ++held_; }
  void closed() { give_back(); }
  // A spool file's descriptor: false at the cap.
  bool take() override;
  void give_back() override;
  // A body waits for a descriptor for its spool file, or no longer does:
  // room is made for it.
  void waiting_for_descriptor(bool on);

  // A connection waits on its client for a request's head (kept_alive: it
  // has served one before), or receives a body; the ticket ends it.
  std::uint64_t waiting_for_head(const std::shared_ptr<Connection> &connection, bool kept_alive);
  std::uint64_t receiving_body(const std::shared_ptr<Connection> &connection);
  void settled(std::uint64_t ticket);

  // Closes a connection to make room: first one that has waited at least
  // kIdleGrace for its first request's head, the longest waiting; else the
  // one whose body arrives slowest (a client that sends faster is never
  // closed before it); else a keep-alive connection that has waited at
  // least kIdleGrace for its next request, the longest waiting. false when
  // none may be closed.
  bool make_room();

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    Clock::time_point since;
  };

  std::function<void()> freed_;
  std::atomic<long> held_{0}, descriptor_waiters_{0};
  long cap_ = std::numeric_limits<long>::max();
  std::atomic<long> lowered_cap_{std::numeric_limits<long>::max()};
  std::atomic<Clock::rep> lowered_until_{0};
  std::mutex mutex_;
  std::uint64_t last_ticket_ = 0;
  // By ticket, which orders them by the time they began.
  std::map<std::uint64_t, Entry> first_heads_, next_heads_, bodies_;
};

}  // namespace tavrin_iis
