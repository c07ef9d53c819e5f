/*
 * Counts the descriptors held by connections and by spool files against a cap that can be lowered
 * for a while. It also keeps, by ticket, the connections waiting for a request head or receiving a
 * body, so that make_room can choose one to close. The counts are atomics; mutex_ guards the three
 * maps and last_ticket_. Each ticket goes back through settled when its wait ends, unless
 * make_room has already removed it.
 */
#include "connection_room.h"

#include <algorithm>

#include "request.h"

namespace tavrin_iis {

long ConnectionRoom::cap() const {
  // lowered_until_ holds steady_clock ticks and starts at 0, so the cap is lowered only after
  // lower_cap has been called.
  if (Clock::now().time_since_epoch().count() < lowered_until_) return std::min(cap_, lowered_cap_.load());
  return cap_;
}

void ConnectionRoom::lower_cap(long headroom, Clock::time_point until) {
  // The cap is taken from the count held now. For example, 100 held with headroom 10 gives 90; 5
  // held with headroom 10 gives the floor of 1.
  lowered_cap_ = std::max(1L, held_ - headroom);
  lowered_until_ = until.time_since_epoch().count();
}

bool ConnectionRoom::take() {
  long now = held_.load();
  // The cap is re-read on every try. A failed exchange loads the current count into `now`,
  // including on a spurious failure, so held_ moves from `now` to `now + 1` only while `now` was
  // below the cap.
  do {
    if (now >= cap()) return false;
  } while (!held_.compare_exchange_weak(now, now + 1));
  return true;
}

void ConnectionRoom::give_back() {
  --held_;
  // Called after the decrement, so whoever is told can take the freed descriptor.
  if (freed_) freed_();
}

void ConnectionRoom::waiting_for_descriptor(bool on) {
  descriptor_waiters_ += on ? 1 : -1;
  // A new waiter is counted in full() and triggers one immediate attempt at making room; that
  // attempt's result is ignored.
  if (on) make_room();
}

std::uint64_t ConnectionRoom::waiting_for_head(const std::shared_ptr<Connection> &connection, bool kept_alive) {
  std::lock_guard lock(mutex_);
  (kept_alive ? next_heads_ : first_heads_).emplace(++last_ticket_, Entry{connection, Clock::now()});
  return last_ticket_;
}

std::uint64_t ConnectionRoom::receiving_body(const std::shared_ptr<Connection> &connection) {
  std::lock_guard lock(mutex_);
  bodies_.emplace(++last_ticket_, Entry{connection, Clock::now()});
  return last_ticket_;
}

void ConnectionRoom::settled(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // The short-circuit stops at the map that held the ticket; a ticket that make_room has already
  // taken erases nothing.
  first_heads_.erase(ticket) || next_heads_.erase(ticket) || bodies_.erase(ticket);
}

bool ConnectionRoom::make_room() {
  auto now = Clock::now();
  std::shared_ptr<Connection> victim;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    auto longest_waiting = [&](std::map<std::uint64_t, Entry> &heads) {
      // Entries whose connection has gone are erased and the next one is tried. The loop stops at
      // the first entry younger than kIdleGrace, because every later ticket is younger still.
      while (!heads.empty() && victim == nullptr) {
        auto first = heads.begin();
        if (now - first->second.since < kIdleGrace) return;
        victim = first->second.connection.lock();
        ticket = first->first;
        heads.erase(first);
      }
    };
    longest_waiting(first_heads_);
    if (victim == nullptr) {
      // A body's pace: bytes a second since its head, over a second at least.
      double slowest = std::numeric_limits<double>::infinity();
      auto chosen = bodies_.end();
      for (auto it = bodies_.begin(); it != bodies_.end();) {
        auto connection = it->second.connection.lock();
        if (connection == nullptr) {
          it = bodies_.erase(it);
          continue;
        }
        // For example, 500 bytes over 0.4 s counts as 500 bytes a second, and 3000 bytes over 2 s
        // as 1500. The strict `<` keeps the earlier ticket on ties.
        double seconds = std::max(1.0, std::chrono::duration<double>(now - it->second.since).count());
        double pace = static_cast<double>(connection->body_received()) / seconds;
        if (pace < slowest) {
          slowest = pace;
          chosen = it;
          victim = std::move(connection);
        }
        ++it;
      }
      if (chosen != bodies_.end()) {
        ticket = chosen->first;
        bodies_.erase(chosen);
      }
    }
    if (victim == nullptr) longest_waiting(next_heads_);
  }
  if (victim == nullptr) return false;
  // Called after mutex_ is released, so a call back into the room from here cannot deadlock on it.
  victim->close_to_make_room(ticket);
  return true;
}

}  // namespace tavrin_iis
