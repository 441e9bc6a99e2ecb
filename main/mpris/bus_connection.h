#pragma once

// A connection to a D-Bus message bus (sd-bus), served on the main loop: its one descriptor is
// watched by the RunLoop and its timeouts are the loop's timers, so a quiet bus costs neither a
// wake-up nor a thread. Connecting, authenticating and the bus's Hello go on as the descriptor
// becomes ready; nothing here waits for the bus.
//
// Main loop only. sd-bus's blocking calls (sd_bus_call, sd_bus_flush, the synchronous name
// requests) are never used on this connection.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/run_loop.h"

namespace tolvane::mpris {

// One counted reference to an sd-bus object: copying takes another, destruction drops it.
template <typename T, T* (*ref)(T*), T* (*unref)(T*)>
class SdRef {
 public:
  SdRef() = default;
  // Takes over a reference the caller holds.
  static SdRef adopt(T* object) { return SdRef(object); }
  // Takes a reference of its own.
  static SdRef share(T* object) { return SdRef(object ? ref(object) : nullptr); }
  SdRef(const SdRef& other) : object_(other.object_ ? ref(other.object_) : nullptr) {}
  SdRef(SdRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  SdRef& operator=(SdRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~SdRef() {
    if (object_) unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit SdRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

using MessageRef = SdRef<sd_bus_message, sd_bus_message_ref, sd_bus_message_unref>;
using SlotRef = SdRef<sd_bus_slot, sd_bus_slot_ref, sd_bus_slot_unref>;
// Closing, not flushing: a flush waits until the bus has taken everything.
using BusRef = SdRef<sd_bus, sd_bus_ref, sd_bus_close_unref>;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in $XDG_RUNTIME_DIR;
// none when neither is set (an empty value counts as unset).
std::optional<std::string> sessionBusAddress();

class BusConnection {
 public:
  // Starts connecting, as a client of the bus at `address` (a D-Bus address); nullptr when that
  // cannot even begin (no socket there, an address sd-bus does not take).
  static std::shared_ptr<BusConnection> open(RunLoop& loop, const std::string& address);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // The connection; null once it is lost (the bus went away, or failed it), which is for good.
  sd_bus* bus() const { return bus_.get(); }

  // To be called after sending outside of the connection's own dispatch (a signal, a late reply):
  // what is left to write may have to wait for room.
  void sent();

 private:
  // Only open() makes connections; the key keeps the constructor usable by make_shared alone.
  struct Key {
    explicit Key() = default;
  };

 public:
  BusConnection(Key, RunLoop& loop, BusRef bus);

 private:
  // Dispatches what the bus has sent, then looks at what to wait for next.
  void process();
  // Watches the descriptor for what sd-bus waits for, and schedules its next timeout.
  void rearm();
  void close();

  RunLoop& loop_;
  BusRef bus_;
  DescriptorWatch watch_;
  Timer timeout_;
  std::optional<std::uint64_t> timeoutAt_;  // the timeout scheduled, in CLOCK_MONOTONIC microseconds
  bool dispatching_ = false;
};

}  // namespace tolvane::mpris
