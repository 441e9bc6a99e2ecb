/*
 * Serves the playback as an MPRIS media player on a bus connection. serve() registers two sd-bus
 * tables on one object path, both with this MediaPlayerObject as userdata, then asks for the bus
 * name without waiting. The Callbacks read properties from the Player at the moment they are
 * asked. A method call or a new volume becomes a remote request, run by the TaskLauncher after the
 * current dispatch; a method call is answered only when that request is done. The Player's
 * reported and sought publishers drive PropertiesChanged and Seeked. Each send made outside the
 * connection's own dispatch is followed by connection_->sent().
 */
#include "mpris/media_player.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/remote.h"
#include "platform/utf8.h"

namespace tolvane::mpris {

namespace {

// Shared by the table registration in serve() and by the signals emitted later, so both must name
// the same path and interfaces.
constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
constexpr const char* rootInterface = "org.mpris.MediaPlayer2";
constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";

// Answers `call` once `operation` has finished, if the connection is still there.
Task<> answerWhenDone(Task<> operation, MessageRef call, std::weak_ptr<BusConnection> connection) {
  co_await operation;
  // The MediaPlayerObject may be gone by now, or the bus lost for good; in either case the call is
  // left unanswered rather than written to a connection that is no longer there.
  const std::shared_ptr<BusConnection> alive = connection.lock();
  if (!alive || !alive->bus()) co_return;
  (void)sd_bus_reply_method_return(call.get(), nullptr);
  // The reply is written outside the connection's dispatch, so sent() is needed to push out what
  // could not be written at once.
  alive->sent();
}

// One member of a metadata dictionary, its value a variant of `type`.
template <typename... Values>
int appendEntry(sd_bus_message* reply, const char* key, const char* type, Values... values) {
  // Appends one {key: variant} entry; `type` is the variant's signature and `values` its contents,
  // e.g. ("mpris:length", "x", 180000000) gives {"mpris:length": <int64 180000000>}.
  return sd_bus_message_append(reply, "{sv}", key, type, values...);
}

int appendStrings(sd_bus_message* reply, const char* key, const std::vector<std::string>& texts) {
  // sd_bus_message_append_strv takes a null-terminated array of char*; these point into `texts`,
  // so `texts` must outlive the call.
  std::vector<char*> list;
  for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  // Builds the entry by hand (dict entry, key, variant of "as", the strings, then two closes in
  // reverse order); each step runs only while the previous ones succeeded, so the first negative
  // code is the one returned.
  int r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(reply, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "as");
  if (r >= 0) r = sd_bus_message_append_strv(reply, list.data());
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int appendMetadata(sd_bus_message* reply, const Metadata& metadata) {
  // Every append goes through `add`, which skips once r is negative, so the first error stops the
  // rest and is returned; the array is then left unclosed.
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  const auto add = [&](auto&& append) {
    if (r >= 0) r = append();
  };
  // The track id is always present (noTrack when nothing is current); the optional members and
  // empty lists are simply left out.
  add([&] { return appendEntry(reply, "mpris:trackid", "o", metadata.trackId.c_str()); });
  if (metadata.length) add([&] { return appendEntry(reply, "mpris:length", "x", *metadata.length); });
  if (metadata.artUrl) add([&] { return appendEntry(reply, "mpris:artUrl", "s", metadata.artUrl->c_str()); });
  if (metadata.title) add([&] { return appendEntry(reply, "xesam:title", "s", metadata.title->c_str()); });
  if (!metadata.artists.empty()) add([&] { return appendStrings(reply, "xesam:artist", metadata.artists); });
  if (metadata.album) add([&] { return appendEntry(reply, "xesam:album", "s", metadata.album->c_str()); });
  if (!metadata.albumArtists.empty()) {
    add([&] { return appendStrings(reply, "xesam:albumArtist", metadata.albumArtists); });
  }
  if (!metadata.genres.empty()) add([&] { return appendStrings(reply, "xesam:genre", metadata.genres); });
  // The metadata holds 64-bit numbers but these entries are 32-bit; out-of-range values saturate,
  // e.g. 5000000000 becomes 2147483647, while 3 stays 3.
  const auto int32 = [](std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
  };
  if (metadata.trackNumber)
    add([&] { return appendEntry(reply, "xesam:trackNumber", "i", int32(*metadata.trackNumber)); });
  if (metadata.discNumber)
    add([&] { return appendEntry(reply, "xesam:discNumber", "i", int32(*metadata.discNumber)); });
  if (metadata.url) add([&] { return appendEntry(reply, "xesam:url", "s", metadata.url->c_str()); });
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// The requests of the methods that take no argument.
struct MethodRequest {
  std::string_view member;
  remote::Request request;
};
// transport() looks up the called member here; a Player method routed to transport() without an
// entry in this list would fail with -EINVAL.
constexpr MethodRequest methodRequests[] = {
    {"Play", remote::Request::play}, {"Pause", remote::Request::pause}, {"PlayPause", remote::Request::playPause},
    {"Stop", remote::Request::stop}, {"Next", remote::Request::next},   {"Previous", remote::Request::previous},
};

}  // namespace

// sd-bus passes the `this` that serve() registered as userdata; of() turns it back into the
// object.
struct MediaPlayerObject::Callbacks {
  static MediaPlayerObject& of(void* userdata) { return *static_cast<MediaPlayerObject*>(userdata); }

  // ---- org.mpris.MediaPlayer2 ----

  static int nothing(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, nullptr); }
  static int identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "s", of(self).options_.identity.c_str());
  }
  static int desktopEntry(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
    // Only reached when the root table has DesktopEntry, which rootTable() adds only when options_
    // has a value.
    return sd_bus_message_append(reply, "s", of(self).options_.desktopEntry.value_or("").c_str());
  }
  static int no(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }
  static int yes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int noStrings(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // An "as" with count 0 is an empty string array: no URI schemes or MIME types are offered,
    // matching OpenUri's refusal.
    return sd_bus_message_append(reply, "as", 0);
  }

  // ---- org.mpris.MediaPlayer2.Player: properties ----

  static int playbackStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                            sd_bus_error*) {
    // Read live from the Player, not from shown_, so a Get between reports already shows the new
    // state.
    return sd_bus_message_append(reply, "s", nowPlaying(*of(self).player_).playbackStatus.c_str());
  }
  static int metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
    return appendMetadata(reply, nowPlaying(*of(self).player_).metadata);
  }
  static int loaded(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
    // Backs all five Can* properties, so they change together, as changedProperties() reports
    // them.
    return sd_bus_message_append(reply, "b", static_cast<int>(of(self).player_->loaded));
  }
  static int position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "x", positionOf(*of(self).player_));
  }
  static int rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // Also serves MinimumRate and MaximumRate: the rate is fixed at 1.0.
    return sd_bus_message_append(reply, "d", 1.0);
  }
  static int volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "d", of(self).player_->player.volume());
  }
  static int setVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* self,
                       sd_bus_error*) {
    // The level is handed to remote::setVolume as read, with no range check here.
    double level = 0.0;
    if (const int r = sd_bus_message_read(value, "d", &level); r < 0) return r;
    MediaPlayerObject& object = of(self);
    // sd-bus answers the Set itself once this returns.
    object.launcher_.launch([player = object.player_, level] { return remote::setVolume(player, level); });
    // The volume changes later, in the launched job; the Volume change is then published by
    // publishChanges() when the Player reports.
    return 1;
  }

  // ---- org.mpris.MediaPlayer2.Player: methods ----

  static int transport(sd_bus_message* call, void* self, sd_bus_error*) {
    // The member name tells which of the six transport methods was called; a null name matches no
    // entry.
    const char* member = sd_bus_message_get_member(call);
    const auto* found = std::find_if(std::begin(methodRequests), std::end(methodRequests),
                                     [&](const MethodRequest& m) { return member && m.member == member; });
    if (found == std::end(methodRequests)) return -EINVAL;
    MediaPlayerObject& object = of(self);
    object.carryOut(call,
                    [player = object.player_, request = found->request] { return remote::carryOut(player, request); });
    // Returning 1 without a reply marks the call handled; answerWhenDone() sends the reply later.
    return 1;
  }
  static int seek(sd_bus_message* call, void* self, sd_bus_error*) {
    std::int64_t offset = 0;
    // Offset is relative and in microseconds; e.g. -5000000 seeks 5.0 s back.
    if (const int r = sd_bus_message_read(call, "x", &offset); r < 0) return r;
    MediaPlayerObject& object = of(self);
    object.carryOut(
        call, [player = object.player_, offset] { return remote::seekBy(player, static_cast<double>(offset) / 1e6); });
    return 1;
  }
  static int setPosition(sd_bus_message* call, void* self, sd_bus_error*) {
    const char* track = nullptr;
    std::int64_t position = 0;
    // "ox": the track's object path and the position in microseconds.
    if (const int r = sd_bus_message_read(call, "ox", &track, &position); r < 0) return r;
    MediaPlayerObject& object = of(self);
    // The track id is copied into a std::string so the job owns its own text.
    object.carryOut(call, [player = object.player_, track = std::string(track), position]() -> Task<> {
      return setPositionOf(player, track, position);
    });
    return 1;
  }
  // A stale track id (the entry it names is no longer current), a negative position or one past the
  // track's length leaves the playback as it is.
  static Task<> setPositionOf(std::shared_ptr<Player> player, std::string track, std::int64_t position) {
    // Checked when the job runs, not when the call arrived, so a track that changed in between
    // makes the call a no-op.
    const Metadata current = nowPlaying(*player).metadata;
    // E.g. with a length of 180000000, position 200000000 is ignored and 90000000 seeks to 90.0 s;
    // with no known length, any non-negative position is taken. The call is answered either way.
    if (track != current.trackId || position < 0 || (current.length && position > *current.length)) co_return;
    co_await remote::seekTo(std::move(player), static_cast<double>(position) / 1e6);
  }
  // Whatever the bus answers: without the name, the object stays reachable through the connection's
  // own name.
  static int nameAnswered(sd_bus_message*, void*, sd_bus_error*) { return 1; }
  static int openUri(sd_bus_message*, void*, sd_bus_error* error) {
    // No URI can be opened; SupportedUriSchemes is accordingly empty.
    return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "Tolvane plays the songs of its catalog only");
  }
};

namespace {

using Callbacks = MediaPlayerObject::Callbacks;

// Shorthands for the table flags: properties that emit PropertiesChanged, properties that never
// change, and methods open to unprivileged callers.
constexpr auto changes = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
constexpr auto constant = SD_BUS_VTABLE_PROPERTY_CONST;
constexpr auto anyone = SD_BUS_VTABLE_UNPRIVILEGED;

// The root interface; DesktopEntry only when the parent named one.
std::vector<sd_bus_vtable> rootTable(bool withDesktopEntry) {
  // Built at run time because DesktopEntry is optional; the result is kept in rootTable_, since
  // sd-bus reads it for as long as it is registered.
  std::vector<sd_bus_vtable> table = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Raise", "", "", Callbacks::nothing, anyone),
      SD_BUS_METHOD("Quit", "", "", Callbacks::nothing, anyone),
      SD_BUS_PROPERTY("CanQuit", "b", Callbacks::no, 0, constant),
      SD_BUS_PROPERTY("CanRaise", "b", Callbacks::no, 0, constant),
      SD_BUS_PROPERTY("HasTrackList", "b", Callbacks::no, 0, constant),
      SD_BUS_PROPERTY("Identity", "s", Callbacks::identity, 0, constant),
      SD_BUS_PROPERTY("SupportedUriSchemes", "as", Callbacks::noStrings, 0, constant),
      SD_BUS_PROPERTY("SupportedMimeTypes", "as", Callbacks::noStrings, 0, constant),
  };
  if (withDesktopEntry) {
    table.push_back(sd_bus_vtable SD_BUS_PROPERTY("DesktopEntry", "s", Callbacks::desktopEntry, 0, constant));
  }
  // The end marker must come last, after the optional DesktopEntry.
  table.push_back(sd_bus_vtable SD_BUS_VTABLE_END);
  return table;
}

// Position changes all the time and is read when asked: it announces no change (Seeked tells of
// jumps).
const sd_bus_vtable playerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Next", "", "", Callbacks::transport, anyone),
    SD_BUS_METHOD("Previous", "", "", Callbacks::transport, anyone),
    SD_BUS_METHOD("Pause", "", "", Callbacks::transport, anyone),
    SD_BUS_METHOD("PlayPause", "", "", Callbacks::transport, anyone),
    SD_BUS_METHOD("Stop", "", "", Callbacks::transport, anyone),
    SD_BUS_METHOD("Play", "", "", Callbacks::transport, anyone),
    SD_BUS_METHOD_WITH_ARGS("Seek", SD_BUS_ARGS("x", Offset), SD_BUS_NO_RESULT, Callbacks::seek, anyone),
    SD_BUS_METHOD_WITH_ARGS("SetPosition", SD_BUS_ARGS("o", TrackId, "x", Position), SD_BUS_NO_RESULT,
                            Callbacks::setPosition, anyone),
    SD_BUS_METHOD_WITH_ARGS("OpenUri", SD_BUS_ARGS("s", Uri), SD_BUS_NO_RESULT, Callbacks::openUri, anyone),
    SD_BUS_SIGNAL_WITH_ARGS("Seeked", SD_BUS_ARGS("x", Position), 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", Callbacks::playbackStatus, 0, changes),
    SD_BUS_PROPERTY("Rate", "d", Callbacks::rate, 0, constant),
    SD_BUS_PROPERTY("Metadata", "a{sv}", Callbacks::metadata, 0, changes),
    SD_BUS_WRITABLE_PROPERTY("Volume", "d", Callbacks::volume, Callbacks::setVolume, 0, changes),
    SD_BUS_PROPERTY("Position", "x", Callbacks::position, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", Callbacks::rate, 0, constant),
    SD_BUS_PROPERTY("MaximumRate", "d", Callbacks::rate, 0, constant),
    SD_BUS_PROPERTY("CanGoNext", "b", Callbacks::loaded, 0, changes),
    SD_BUS_PROPERTY("CanGoPrevious", "b", Callbacks::loaded, 0, changes),
    SD_BUS_PROPERTY("CanPlay", "b", Callbacks::loaded, 0, changes),
    SD_BUS_PROPERTY("CanPause", "b", Callbacks::loaded, 0, changes),
    SD_BUS_PROPERTY("CanSeek", "b", Callbacks::loaded, 0, changes),
    SD_BUS_PROPERTY("CanControl", "b", Callbacks::yes, 0, constant),
    SD_BUS_VTABLE_END,
};

}  // namespace

// E.g. pid 4242 gives "org.mpris.MediaPlayer2.tolvane.instance4242".
std::string busNameOf(long pid) { return "org.mpris.MediaPlayer2.tolvane.instance" + std::to_string(pid); }

std::unique_ptr<MediaPlayerObject> MediaPlayerObject::publish(RunLoop& loop, std::shared_ptr<Player> player,
                                                              TaskLauncher& launcher, Options options,
                                                              const std::string& address) {
  std::shared_ptr<BusConnection> connection = BusConnection::open(loop, address);
  // No connection: nullptr, and no object is made.
  if (!connection) return nullptr;
  // Texts on the bus must be UTF-8; a command line need not be.
  options.identity = decodeUtf8Lossy(options.identity);
  if (options.desktopEntry) options.desktopEntry = decodeUtf8Lossy(*options.desktopEntry);
  auto object = std::make_unique<MediaPlayerObject>(Key{}, std::move(connection), std::move(player), launcher,
                                                    std::move(options));
  // On failure the object is destroyed here, and its slots drop whatever was already registered.
  if (!object->serve()) return nullptr;
  return object;
}

MediaPlayerObject::MediaPlayerObject(Key, std::shared_ptr<BusConnection> connection, std::shared_ptr<Player> player,
                                     TaskLauncher& launcher, Options options)
    : connection_(std::move(connection)),
      player_(std::move(player)),
      launcher_(launcher),
      options_(std::move(options)),
      rootTable_(rootTable(options_.desktopEntry.has_value())) {
  // The first report then publishes only what changed since the object was made.
  shown_ = nowPlaying(*player_);
  // The sinks capture `this`; reportWatch_ and seekWatch_ hold them.
  reportWatch_ = player_->reported.sink([this] { publishChanges(); });
  seekWatch_ = player_->sought.sink([this] { announceSeek(); });
}

MediaPlayerObject::~MediaPlayerObject() = default;

bool MediaPlayerObject::serve() {
  sd_bus* bus = connection_->bus();
  sd_bus_slot* slot = nullptr;
  // Root interface first, then the player interface; each slot reference is adopted from sd-bus's
  // out parameter and keeps its table registered.
  if (sd_bus_add_object_vtable(bus, &slot, objectPath, rootInterface, rootTable_.data(), this) < 0) return false;
  rootSlot_ = SlotRef::adopt(slot);
  if (sd_bus_add_object_vtable(bus, &slot, objectPath, playerInterface, playerTable, this) < 0) return false;
  playerSlot_ = SlotRef::adopt(slot);
  // Asked for once the object is there, so that whoever sees the name appear finds it. A name that
  // cannot be had leaves the object reachable by the connection's own name only.
  const std::string name = busNameOf(static_cast<long>(::getpid()));
  // Flags 0: no replacing of, or queueing for, an owner that already holds the name. The answer
  // comes through nameAnswered.
  if (sd_bus_request_name_async(bus, &slot, name.c_str(), 0, Callbacks::nameAnswered, this) < 0) return false;
  nameSlot_ = SlotRef::adopt(slot);
  // The name request was queued outside dispatch; sent() writes it out, and the bus may be lost in
  // doing so, hence the check that follows.
  connection_->sent();
  return connection_->bus() != nullptr;
}

void MediaPlayerObject::carryOut(sd_bus_message* call, std::function<Task<>()> operation) {
  // The call waits for its answer; the operation runs in a job of its own, after this dispatch.
  launcher_.launch([operation = std::move(operation), call = MessageRef::share(call),
                    connection = std::weak_ptr<BusConnection>(connection_)] {
    // operation() is called inside the job, so the request's Task starts there, after this
    // dispatch.
    return answerWhenDone(operation(), call, connection);
  });
}

void MediaPlayerObject::publishChanges() {
  // shown_ is updated even when the bus is gone or nothing changed, so it always matches the last
  // state compared.
  NowPlaying now = nowPlaying(*player_);
  std::vector<const char*> names = changedProperties(shown_, now);
  shown_ = std::move(now);
  sd_bus* bus = connection_->bus();
  // E.g. a change from Paused to Playing alone gives {"PlaybackStatus"}; an empty list sends
  // nothing.
  if (names.empty() || !bus) return;
  // The names go to sd-bus as a null-terminated strv.
  names.push_back(nullptr);
  // The values are read by the properties' own getters, now: the ones just compared.
  (void)sd_bus_emit_properties_changed_strv(bus, objectPath, playerInterface, const_cast<char**>(names.data()));
  connection_->sent();
}

void MediaPlayerObject::announceSeek() {
  sd_bus* bus = connection_->bus();
  if (!bus) return;
  (void)sd_bus_emit_signal(bus, objectPath, playerInterface, "Seeked", "x", positionOf(*player_));
  connection_->sent();
}

}  // namespace tolvane::mpris
