// One flight at a time: work that many tasks may ask for at once but only one should do (the
// engine client's connect, the caller's identification). The first to join leads the flight;
// the others follow it, waiting without a thread until it lands, and then look again. A flight
// lands however its leader leaves (a return, an exception, a cancellation): the leader's ticket
// clears the flag and wakes every follower when it is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "run/cancel.h"
#include "run/wait.h"

namespace tovra {

class singleFlight {
 public:
  class ticket {
   public:
    ticket(ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), flight_(std::move(other.flight_)) {}
    ticket& operator=(ticket&&) = delete;
    ticket(const ticket&) = delete;
    ticket& operator=(const ticket&) = delete;
    // A leader's ticket lands the flight.
    ~ticket() { land(); }

    // True for the one who does the work; the others follow.
    bool leads() const { return owner_ != nullptr; }
    // For a follower: waits, holding no thread, until the flight it joined has landed; the task
    // goes on where it lands. A flight that has landed already ends the wait at once.
    waitFor landed() const { return waitFor(never_, std::nullopt, flight_.get()); }

   private:
    friend class singleFlight;
    ticket(singleFlight* owner, std::shared_ptr<asyncEvent> flight) : owner_(owner), flight_(std::move(flight)) {}
    void land() noexcept {
      if (!owner_) return;
      {
        std::lock_guard<std::mutex> guard(owner_->mu_);
        if (owner_->flight_ == flight_) owner_->flight_.reset();
      }
      owner_ = nullptr;
      flight_->fire();
    }
    singleFlight* owner_;
    std::shared_ptr<asyncEvent> flight_;
    cancelToken never_;  // followers are not released by a token of their own
  };

  // Leads a new flight when none is in the air, else follows the one that is. Callers that check
  // what the flight makes (a connection, an identity) under a lock of their own join under that
  // lock, and the leader stores what it made before its ticket lands, so that nobody starts a
  // second flight for something already made. Throws only when memory runs out.
  ticket join() {
    std::lock_guard<std::mutex> guard(mu_);
    if (flight_) return ticket(nullptr, flight_);
    // Followers go on where the flight lands, one after the other: each only looks again and
    // goes on to its next wait, and handing thousands of them to the pool at once would start
    // a thread for each.
    flight_ = std::make_shared<asyncEvent>(resumeOn::here);
    return ticket(this, flight_);
  }

  // True while a flight is in the air.
  bool flying() {
    std::lock_guard<std::mutex> guard(mu_);
    return flight_ != nullptr;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<asyncEvent> flight_;
};

}  // namespace tovra
