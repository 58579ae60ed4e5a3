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

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return base::fail("the instance socket path is too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// One byte to the running copy; false while it does not listen yet.
bool signal_running_copy(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return false;
  char byte = 'o';
  return ::send(fd.get(), &byte, 1, MSG_NOSIGNAL) == 1;
}

}  // namespace

InstanceGuard::~InstanceGuard() { stop_listener(); }

base::Result<void> InstanceGuard::start_listener(std::function<void()> on_signal) {
  std::lock_guard lock(listener_mutex_);
  try {
    listener_ = std::thread([fd = socket_.get(), stop = stop_, on_signal = std::move(on_signal)] {
      base::set_current_thread_name("kel-do-instance-signal");
      while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 250);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) continue;
        char byte = 0;
        pollfd q{peer.get(), POLLIN, 0};
        if (::poll(&q, 1, 1000) == 1 && ::recv(peer.get(), &byte, 1, 0) == 1 && !stop->load()) on_signal();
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
                                                  std::chrono::milliseconds signal_deadline) {
  if (folder.empty()) {
    auto dir = private_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    folder = *dir;
  }
  auto lock_path = folder / "desktop.v1.lock";
  auto socket_path = folder / "desktop.v1.open";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::unexpected(os_error("open", lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    // The owner: a socket left by a copy that died is ours to replace.
    ::unlink(socket_path.c_str());
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (server.get() < 0 || ::bind(server.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(server.get(), 8) != 0)
      return std::unexpected(os_error("listen", socket_path, errno));
    return InstanceClaim(std::make_shared<InstanceGuard>(std::move(lock), std::move(server)));
  }
  if (errno != EWOULDBLOCK) return base::fail_user("Istanza non verificabile");
  if (start_in_tray) return InstanceClaim(AnotherCopyRuns{});
  auto deadline = std::chrono::steady_clock::now() + signal_deadline;
  for (;;) {
    if (signal_running_copy(socket_path)) return InstanceClaim(AnotherCopyRuns{});
    if (std::chrono::steady_clock::now() >= deadline) return base::fail_user("Istanza esistente non raggiungibile; riprova");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace keldo::platform
