// One running instance per user: the first start holds a lock in a private
// runtime folder and listens on a Unix socket there; a later start hands its
// arguments, working directory and the proof of its user's action that its
// launcher gave it over the socket and ends. Both sides check that the peer
// runs as the same user, so the arguments (deep links carry sign-in codes)
// never reach another user's process.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace selka::backends::gtk {

// $XDG_RUNTIME_DIR/<identifier> when XDG_RUNTIME_DIR is an absolute path,
// else /tmp/<identifier>-<uid>.
std::filesystem::path instance_folder(std::string_view identifier);

// Whether the text can be a launcher's startup id or activation token:
// valid UTF-8 without control characters (C0, DEL, C1), 1 to 4096 bytes.
// Launchers put spaces, quotes, backslashes and the program's name in any
// language in them, and GDK quotes and escapes the id in the messages that
// end a start. Anything else (from a start's environment or from a peer on
// the socket) is no proof and is dropped.
bool is_launch_id(std::string_view text);

// The proof its launcher started this process with: DESKTOP_STARTUP_ID and
// XDG_ACTIVATION_TOKEN, each only when it can be one (is_launch_id).
shell::ActionProof launch_proof_from_environment();

class SingleInstance {
 public:
  // The running instance's answer to one second start, on any thread. A
  // start answered carried_out() ends with status 0; one whose answer goes
  // unsent (the request could not be carried out: the program is ending)
  // finds its connection closed and tries again, and takes the instance
  // over once this one has given it up.
  class Reply {
   public:
    explicit Reply(int fd) : fd_(fd) {}
    Reply(Reply&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Reply& operator=(Reply&& other) noexcept;
    ~Reply();
    void carried_out();

   private:
    friend class SingleInstance;
    int fd_ = -1;
  };

  // Called on the listener thread with a second start's arguments (program
  // path first), working directory, proof of its user's action (the texts
  // that are no launch ids dropped) and the answer to send once the request
  // has been carried out. Must not block for long.
  using Handler =
      std::function<void(std::vector<std::string> args, std::string cwd, shell::ActionProof proof, Reply reply)>;

  // What a start waits for on a descriptor: an answer to read, or room to
  // write the rest of its request into.
  enum class Ready { Readable, Writable };

  // How a start waits on the running instance: until `fd` is ready or
  // `limit` has passed (true), or until the start is to end at once (false),
  // which leaves the running instance alone. With `fd` -1 it waits for the
  // time alone: the pause before the next try. Without one the start waits
  // on the descriptor alone and sleeps through the pauses.
  using Wait = std::function<bool(int fd, Ready ready, std::chrono::milliseconds limit)>;
  // The time a start's tries are measured by; the steady clock without one.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The outcome of a start: this process holds the instance (primary), or it
  // handed its request to the one that does, which carried it out or, when
  // the wait ended early (gave_up), may still.
  struct Claim {
    std::unique_ptr<SingleInstance> primary;
    bool gave_up = false;
    bool handed_off() const { return primary == nullptr; }
  };

  // Claims the instance in `folder` (created with mode 0700; an existing one
  // must be ours and private), or hands args, cwd and proof to its holder and
  // waits until it has carried the start out; an error when it does not in
  // time. Everything a second start does, reaching the instance through its
  // queue of connections, handing the request over and waiting for the
  // answer, ends within one wait of 30 s, and ends at once when the wait
  // says so. A request larger than the instance takes is refused before it
  // is sent.
  static Result<Claim> claim(const std::filesystem::path& folder, const std::vector<std::string>& args,
                             const std::string& cwd, const shell::ActionProof& proof, Handler handler,
                             Wait wait = {}, Clock clock = {});

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening, removes the socket and releases the lock. Idempotent.
  void release();
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void listen_loop();
  void serve(Reply reply);

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  Handler handler_;
  std::thread listener_;
  std::atomic<bool> released_{false};
};

}  // namespace selka::backends::gtk
