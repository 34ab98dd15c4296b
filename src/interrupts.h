// User interrupts during native work.
//
// R services a pending interrupt inside some of its API calls (allocation
// among them) by jumping straight back to the R prompt, over every C++ frame
// in between: destructors would not run, so memory would leak and R's
// random-number state would never be written back. The routines therefore
// suspend interrupts for their whole extent and look for one only at points
// where it can end the call as a C++ exception.
#ifndef TARNWICK_INTERRUPTS_H
#define TARNWICK_INTERRUPTS_H

#include <Rcpp.h>
#include <R_ext/libextern.h>

#include <atomic>
#include <chrono>

extern "C" {
LibExtern Rboolean R_interrupts_suspended;
LibExtern int R_interrupts_pending;
}

// Suspends R's interrupt handling while it lives; a pending interrupt stays
// pending until a poll below turns it into an exception, which the
// routine's frame hands to R.
class interrupt_suspension {
 public:
  interrupt_suspension() : old_(R_interrupts_suspended) { R_interrupts_suspended = TRUE; }
  ~interrupt_suspension() { R_interrupts_suspended = old_; }

  // An interrupt that arrived after the routine's last poll ends the call
  // as one found by a poll does, not at whatever R code runs next: a caller
  // that undoes its set-up in plain code after the call would be left with
  // it (utils::capture.output() removes its sink that way). Where the caller
  // itself holds interrupts off, it stays pending for the caller.
  void deliver_pending() const {
    if (!old_ && R_interrupts_pending) throw Rcpp::internal::InterruptedException();
  }
  interrupt_suspension(const interrupt_suspension&) = delete;
  interrupt_suspension& operator=(const interrupt_suspension&) = delete;

 private:
  Rboolean old_;
};

namespace interrupts {

inline void check_pending(void*) { R_CheckUserInterrupt(); }

// Lets R look for an interrupt (and its time limits) where nothing else is
// on the stack but C++ frames that unwind cleanly.
inline void check() {
  const Rboolean old = R_interrupts_suspended;
  R_interrupts_suspended = FALSE;
  const Rboolean clean = R_ToplevelExec(check_pending, nullptr);
  R_interrupts_suspended = old;
  if (!clean) throw Rcpp::internal::InterruptedException();
}

}  // namespace interrupts

namespace interrupts {

// Set while chains side by side are scored: the scoring of one of them, on
// a job thread or on R's thread, must not look for an interrupt (R is not
// to be called off its thread, nor may an exception leave a scoring
// unfinished); the driver polls between scorings instead.
inline std::atomic<bool> polls_held{false};

}  // namespace interrupts

// Holds polls off while it lives.
class interrupt_poll_hold {
 public:
  interrupt_poll_hold() { interrupts::polls_held.store(true); }
  ~interrupt_poll_hold() { interrupts::polls_held.store(false); }
  interrupt_poll_hold(const interrupt_poll_hold&) = delete;
  interrupt_poll_hold& operator=(const interrupt_poll_hold&) = delete;
};

// Polls at most every 100 ms, so that long loops stay responsive at no
// measurable cost. A poll draws no random number.
class interrupt_poller {
 public:
  void poll() {
    if (interrupts::polls_held.load(std::memory_order_relaxed)) return;
    poll_held();
  }
  // The same while polls are held, for the one caller on R's thread that
  // holds them (the driver of chains side by side, between scorings).
  void poll_held() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    interrupts::check();
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

#endif
