#pragma once
// The one owner of the ready console: the running gateway's record and the address the window may
// show, kept consistent under one lock.
//
// Transitions, all made by the supervisor except `withdraw` (any status change on the splash page)
// and `take`/`stop` (quit, exit, the update flow):
//   starting  -> a new attempt: nothing is ready, nothing is published
//   ready     -> the gateway answers: its record is held, the address not yet published
//   published -> the address (built once, with the lock state fetched off the main thread) may be
//                handed to the splash page and the navigation veto lets the console port through
//   withdrawn -> the splash page shows a status again; the record stays
//   stopped   -> the record is taken out (and stopped), nothing is published; once `stop` has
//                begun the owner is closed: no start may begin after it
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/hosting/readiness.h"

namespace qv {

struct ConsoleAddress {
  std::uint16_t port = 0;
  bool lock = false;  // the console lock as the gateway reported it when the address was published
  std::string url;    // built once when published (again only when the token is replaced)
};

// What a reader needs to ask the ready gateway something.
struct ConsoleTarget {
  std::uint16_t port = 0;
  std::string token;
  std::filesystem::path data_dir;
};

class Console {
 public:
  // ---- the supervisor ----
  void starting();
  // A child is about to be started and is not ready yet: it belongs to the supervisor, which stops
  // it itself when the shell quits. `stop` waits for that (see below). False, and nothing may be
  // spawned, once a stop has begun: the check and the mark are one step, so a quit that comes
  // while the supervisor prepares (the Docker gate, a stray gateway's 3 s) cannot miss the start.
  [[nodiscard]] bool begin_start();
  void end_start();
  // Holds the ready gateway (replacing and dropping any older record); nothing is published yet.
  void ready(gateway::Running run);
  // Publishes the address of the held gateway; false when there is none. Resets `served`.
  bool publish(bool lock);
  // Waits until the page took the address, `limit` passed or `stop()` returns true.
  bool wait_served(std::chrono::milliseconds limit, const std::function<bool()>& stop);
  // What the watched record did. `Ended`: its child ended by itself, and the record is taken out
  // here, in the same step, for the supervisor to clean up after. `Taken`: a stop (or an older
  // take) took it; whoever took it owns the gateway and its graceful stop, and the supervisor
  // must leave it alone. A failed question counts as running.
  enum class Watch { Running, Ended, Taken };
  Watch watch();
  // True once a stop has begun; nothing is started again afterwards.
  bool closed() const;

  // ---- status changes (`set_splash`) ----
  void withdraw();

  // ---- readers ----
  // The address for the splash page; marks it served. Never blocks on the network.
  std::optional<std::string> serve();
  // The port the navigation veto lets through, while the address is published.
  std::optional<std::uint16_t> published_port() const;
  // The published address, without marking it served (the supervisor's own navigation).
  std::optional<std::string> address() const;
  std::optional<ConsoleTarget> target() const;
  bool served() const;
  // A token read again from disk (it was rotated); false when there is no record.
  bool replace_token(const std::string& token);
  // Reads the record's token file again and, when it holds another token than the record does,
  // hands it to `mask` and stores it; that new token, or nothing. One lock for the read and the
  // comparison: a restart in between cannot pass for a rotation.
  std::optional<std::string> reread_token(const std::function<void(const std::string&)>& mask);

  // ---- stopping ----
  // Takes the record out; the caller stops it.
  std::optional<gateway::Running> take();
  // Takes the record out and stops it with `grace`; then waits (at most `grace` and a little more)
  // for a start under way to end, which the supervisor does once it sees the shell quitting, and
  // stops what that start left. A concurrent call returns only after the stop under way has
  // finished, so nobody leaves the process while a gateway is still being stopped.
  void stop(std::chrono::milliseconds grace);

 private:
  void store_token(const std::string& token);  // under mu_
  mutable std::mutex mu_;
  std::condition_variable served_cv_;
  std::optional<gateway::Running> running_;
  std::optional<ConsoleAddress> published_;
  bool served_ = false;
  bool start_under_way_ = false;
  bool closed_ = false;
  std::condition_variable start_cv_;
  std::mutex stop_mu_;
};

}  // namespace qv
