#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/thread.hpp"
#include "platform/paths.hpp"

namespace keldo::platform {

namespace {

constexpr std::chrono::milliseconds kListenerSlice{250};

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return base::fail("the instance socket path is too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

enum class Signal { sent, not_listening, failed };

// One byte to the running copy. A socket not there yet or nobody listening on it is worth another try; any
// other failure is not.
Signal signal_running_copy(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return Signal::failed;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Signal::failed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return errno == ENOENT || errno == ECONNREFUSED ? Signal::not_listening : Signal::failed;
  // The connection is the request: the owner may take it and let go before the byte arrives.
  char byte = 'o';
  (void)::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
  return Signal::sent;
}

// Every start waiting on the socket, taken at once; how many of them run as this user. A peer of another user
// (the folder should keep them out; this is the second fence) is closed and not counted.
int accept_pending(int server) {
  int ours = 0;
  for (;;) {
    UniqueFd peer(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return ours;
    }
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid())
      ++ours;
  }
}

// The owner, with the lock held: a socket left by a copy that died is ours to replace. It listens from the claim
// on, so a later start reaches it even before the listener thread runs.
base::Result<InstanceClaim> become_owner(UniqueFd lock, const std::filesystem::path& socket_path) {
  ::unlink(socket_path.c_str());
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0 || ::bind(server.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(server.get(), 16) != 0)
    return std::unexpected(os_error("listen", socket_path, errno));
  return InstanceClaim(std::make_shared<InstanceGuard>(std::move(lock), std::move(server)));
}

}  // namespace

InstanceGuard::~InstanceGuard() { stop_listener(); }

void InstanceGuard::stop_accepting() {
  stop_->store(true);
  // A listening socket shut for reading refuses every new connection while the descriptor, which the listener
  // thread may still be polling, stays valid until the guard goes.
  if (socket_.get() >= 0) (void)::shutdown(socket_.get(), SHUT_RDWR);
}

base::Result<void> InstanceGuard::start_listener(std::function<void()> on_signal) {
  std::lock_guard lock(listener_mutex_);
  try {
    listener_ = std::thread([fd = socket_.get(), stop = stop_, on_signal = std::move(on_signal)] {
      base::set_current_thread_name("kel-do-instance-signal");
      while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(kListenerSlice.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        // Starts that arrive together make one request for the window.
        if (accept_pending(fd) > 0 && !stop->load()) on_signal();
      }
    });
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
  return {};
}

void InstanceGuard::stop_listener() {
  stop_->store(true);
  std::lock_guard lock(listener_mutex_);
  if (listener_.joinable()) listener_.join();
}

base::Result<InstanceClaim> claim_single_instance(bool start_in_tray, std::filesystem::path folder,
                                                  std::chrono::milliseconds signal_deadline,
                                                  std::chrono::milliseconds retry_interval) {
  // Only the user's own stable folder can be a meeting point: a random one would let every start own its own.
  if (folder.empty()) {
    auto dir = stable_private_dir();
    if (!dir) return std::unexpected(dir.error());
    folder = *dir;
  } else if (auto checked = check_private_dir(folder); !checked) {
    return std::unexpected(checked.error());
  }
  auto lock_path = folder / "desktop.v1.lock";
  auto socket_path = folder / "desktop.v1.open";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(os_error("open", lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_owner(std::move(lock), socket_path);
  if (errno != EWOULDBLOCK) return base::fail_user("Istanza non verificabile");
  if (start_in_tray) return InstanceClaim(AnotherCopyRuns{});
  auto deadline = std::chrono::steady_clock::now() + signal_deadline;
  for (;;) {
    Signal sent = signal_running_copy(socket_path);
    if (sent == Signal::sent) return InstanceClaim(AnotherCopyRuns{});
    if (sent == Signal::failed) return base::fail_user("Istanza esistente non raggiungibile; riprova");
    // Nobody listens: the owner is still starting, or it is on its way out and the lock is about to be free.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_owner(std::move(lock), socket_path);
    if (errno != EWOULDBLOCK) return base::fail_user("Istanza non verificabile");
    if (std::chrono::steady_clock::now() >= deadline)
      return base::fail_user("Istanza esistente non raggiungibile; riprova");
    std::this_thread::sleep_for(retry_interval);
  }
}

}  // namespace keldo::platform
