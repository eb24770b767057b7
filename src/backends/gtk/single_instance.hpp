// One running instance per user: the first start holds a lock in a private
// runtime folder and listens on a Unix socket there; a later start hands its
// arguments and working directory over the socket and ends. Both sides check
// that the peer runs as the same user, so the arguments (deep links carry
// sign-in codes) never reach another user's process.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace selka::backends::gtk {

// $XDG_RUNTIME_DIR/<identifier> when XDG_RUNTIME_DIR is an absolute path,
// else /tmp/<identifier>-<uid>.
std::filesystem::path instance_folder(std::string_view identifier);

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
  // path first), working directory and the answer to send once the request
  // has been carried out. Must not block for long.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd, Reply reply)>;

  // The outcome of a start: this process holds the instance (primary), or it
  // handed its arguments to the one that does.
  struct Claim {
    std::unique_ptr<SingleInstance> primary;
    bool handed_off() const { return primary == nullptr; }
  };

  // Claims the instance in `folder` (created with mode 0700; an existing one
  // must be ours and private), or hands args and cwd to its holder and waits
  // until it has carried the start out; an error when it does not in time.
  static Result<Claim> claim(const std::filesystem::path& folder,
                             const std::vector<std::string>& args, const std::string& cwd,
                             Handler handler);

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
