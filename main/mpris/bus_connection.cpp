#include "mpris/bus_connection.h"

#include <stdlib.h>

#include <chrono>

namespace tolvane::mpris {

namespace {

// Messages dispatched in one turn of the loop at most; the rest in the next turns, so that a busy
// bus does not hold up the parent's commands.
constexpr int messagesPerTurn = 64;

// A value in a D-Bus address: bytes other than these are written %XX.
std::string escapedAddressValue(const std::string& value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += hex[byte >> 4];
      escaped += hex[byte & 0xf];
    }
  }
  return escaped;
}

}  // namespace

std::optional<std::string> sessionBusAddress() {
  if (const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return "unix:path=" + escapedAddressValue(std::string(runtime) + "/bus");
  }
  return std::nullopt;
}

std::shared_ptr<BusConnection> BusConnection::open(RunLoop& loop, const std::string& address) {
  sd_bus* made = nullptr;
  if (sd_bus_new(&made) < 0) return nullptr;
  BusRef bus = BusRef::adopt(made);
  if (sd_bus_set_address(made, address.c_str()) < 0 || sd_bus_set_bus_client(made, 1) < 0) return nullptr;
  // A non-blocking connect() on a local socket, the first words of the authentication and the
  // Hello queued: none of it waits for the bus.
  if (sd_bus_start(made) < 0) return nullptr;
  auto connection = std::make_shared<BusConnection>(Key{}, loop, std::move(bus));
  connection->rearm();
  if (!connection->bus()) return nullptr;
  return connection;
}

BusConnection::BusConnection(Key, RunLoop& loop, BusRef bus) : loop_(loop), bus_(std::move(bus)) {
  watch_ = loop_.watch(sd_bus_get_fd(bus_.get()), 0, [this](short) { process(); });
}

BusConnection::~BusConnection() { close(); }

void BusConnection::sent() { rearm(); }

void BusConnection::process() {
  dispatching_ = true;
  for (int i = 0; i < messagesPerTurn && bus_; ++i) {
    const int processed = sd_bus_process(bus_.get(), nullptr);
    if (processed < 0) {
      dispatching_ = false;
      close();
      return;
    }
    if (processed == 0) break;
  }
  dispatching_ = false;
  // With messages left over, the timeout is now: they are taken in the next turn.
  rearm();
}

void BusConnection::rearm() {
  // Handlers that send while the connection dispatches need nothing: it rearms once it is done.
  if (!bus_ || dispatching_) return;
  const int events = sd_bus_get_events(bus_.get());
  std::uint64_t until = 0;
  if (events < 0 || sd_bus_get_timeout(bus_.get(), &until) < 0) {
    close();
    return;
  }
  watch_.setEvents(static_cast<short>(events));
  if (until == UINT64_MAX) {
    timeout_.invalidate();
    timeoutAt_.reset();
    return;
  }
  if (timeoutAt_ == until && timeout_.isValid()) return;
  timeoutAt_ = until;
  // sd-bus counts on CLOCK_MONOTONIC, as the loop's steady clock does.
  const TimePoint due{std::chrono::duration_cast<Duration>(std::chrono::microseconds(until))};
  timeout_ = loop_.schedule(due - loop_.now(), [this] {
    timeoutAt_.reset();
    process();
  });
}

void BusConnection::close() {
  watch_.cancel();
  timeout_.invalidate();
  timeoutAt_.reset();
  bus_ = BusRef();
}

}  // namespace tolvane::mpris
