// A private session bus with a fake StatusNotifierWatcher and host on it, for the tray tests.
//
// `PrivateBus` runs its own dbus-daemon (the test's only session bus; its address goes to the program through
// DBUS_SESSION_BUS_ADDRESS). `FakeTrayHost` owns org.kde.StatusNotifierWatcher there: it records the items that
// register, says whether a host is registered (it can drop its host), and clicks menu entries of an item the way
// a panel does, through com.canonical.dbusmenu (GetLayout, then Event "clicked"). It serves the bus on a thread of
// its own; its calls may be made from any test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace keldo::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class FakeTrayHost {
 public:
  explicit FakeTrayHost(const std::string& bus_address);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ready() const;
  // The registered items as the watcher names them ("bus-name/object/path").
  std::vector<std::string> items() const;
  void drop_host();
  // Clicks the entry with this label in the menu of the first registered item; false when it is not found.
  bool click(const std::string& label);
  // The labels of that menu's entries, in menu order (empty while no item or menu answers).
  std::vector<std::string> menu_labels();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace keldo::test
