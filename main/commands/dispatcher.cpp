#include "commands/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "commands/transport.h"
#include "platform/memory.h"
#include "platform/program_error.h"
#include "platform/word.h"
#include "player/player.h"
#include "player/song_object.h"

namespace tolvane {

namespace {

// The arguments of "play". Anything of the wrong kind counts as absent.
std::vector<std::string> idsArgument(const Json& command) {
  std::vector<std::string> ids;
  const Json* member = tolvane::member(command, "ids");
  const JsonArray* list = member ? member->if_array() : nullptr;
  if (!list) return ids;
  reserveLarge(ids, list->size());
  for (const Json& id : *list) {
    const boost::json::string* text = id.if_string();
    if (!text) return {};  // one element of another kind spoils the whole list
    ids.emplace_back(text->data(), text->size());
  }
  return ids;
}

// An integral number (2 and 2.0 alike) that fits 64 bits; anything else counts as absent.
std::optional<std::int64_t> integerArgument(const Json& command, std::string_view name) {
  const Json* member = tolvane::member(command, name);
  if (!member) return std::nullopt;
  if (const std::int64_t* value = member->if_int64()) return *value;
  if (const std::uint64_t* value = member->if_uint64()) {
    if (*value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*value);
    return std::nullopt;
  }
  if (const double* value = member->if_double()) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isfinite(*value) && std::trunc(*value) == *value && *value >= -limit && *value < limit) {
      return static_cast<std::int64_t>(*value);
    }
  }
  return std::nullopt;
}

std::int64_t startArgument(const Json& command) { return integerArgument(command, "start").value_or(0); }

// The arguments of the catalog's searches: "terms", a string (else none); "offset", from 0 (below 0
// means 0); "limit", 100 unless given, at most 1,000 (below 0 means 0).
std::string textArgument(const Json& command, std::string_view name) {
  const Json* member = tolvane::member(command, name);
  const boost::json::string* text = member ? member->if_string() : nullptr;
  return text ? std::string(text->data(), text->size()) : std::string();
}

inline constexpr std::int64_t defaultPageLimit = 100;
inline constexpr std::int64_t largestPageLimit = 1000;

PageRange pageArgument(const Json& command) {
  return PageRange{
      std::max<std::int64_t>(integerArgument(command, "offset").value_or(0), 0),
      std::clamp<std::int64_t>(integerArgument(command, "limit").value_or(defaultPageLimit), 0, largestPageLimit)};
}

// The token is kept beyond the command, so it is copied out of the command's storage.
std::optional<Json> tokenArgument(const Json& command) {
  const Json* member = tolvane::member(command, "token");
  if (!member) return std::nullopt;
  return Json(*member, JsonStorage());
}

void merge(JsonObject& answer, const JsonObject& readiness) {
  for (const auto& member : readiness) answer[member.key()] = member.value();
}

// A row reads its own arguments from the command, adds to the answer what it has to (an argument
// it cannot take as the answer's "error"), and reports a failure of the music service as its
// result.
using Row = Task<Result<void>> (*)(Player&, const Json& command, JsonObject& answer);

Task<Result<void>> checkRow(Player& player, const Json&, JsonObject& answer) {
  merge(answer, co_await player.check());
  co_return Result<void>{};
}

Task<Result<void>> authorizeRow(Player& player, const Json&, JsonObject& answer) {
  co_await player.service.requestAuthorization();  // the status it answers is read afresh below
  merge(answer, co_await player.check());
  co_return Result<void>{};
}

Task<Result<void>> playRow(Player& player, const Json& command, JsonObject&) {
  // Read in this order: ids, start, token.
  std::vector<std::string> ids = idsArgument(command);
  const std::int64_t start = startArgument(command);
  std::optional<Json> token = tokenArgument(command);
  co_return co_await player.play(std::move(ids), start, std::move(token));
}

Task<Result<void>> stopRow(Player& player, const Json&, JsonObject&) {
  transport::stop(player);
  co_return Result<void>{};
}

Task<Result<void>> pauseRow(Player& player, const Json&, JsonObject&) {
  transport::pause(player);
  co_return Result<void>{};
}

Task<Result<void>> resumeRow(Player& player, const Json&, JsonObject&) { co_return co_await transport::resume(player); }

Task<Result<void>> nextRow(Player& player, const Json&, JsonObject&) { co_return co_await transport::next(player); }

Task<Result<void>> previousRow(Player& player, const Json&, JsonObject&) {
  co_return co_await transport::previous(player);
}

Task<Result<void>> seekRow(Player& player, const Json& command, JsonObject&) {
  transport::seek(player, command);
  co_return Result<void>{};
}

// "level": a number sets the volume (out of range: the nearest end of 0.0 to 1.0); absent, the
// answer tells it.
Task<Result<void>> volumeRow(Player& player, const Json& command, JsonObject& answer) {
  if (const Json* level = member(command, "level"); !level) {
    answer["level"] = player.player.volume();
  } else if (level->is_number()) {
    transport::setVolume(player, level->to_number<double>());
  } else {
    answer["error"] = "invalidArgument";
  }
  co_return Result<void>{};
}

// The catalog's rows read it alone: the player, the queue and the state reports are not theirs.
Task<Result<void>> searchRow(Player& player, const Json& command, JsonObject& answer) {
  Result<CatalogPage<Song>> found =
      co_await player.service.searchSongs(textArgument(command, "terms"), pageArgument(command));
  if (!found) co_return found.error();
  JsonArray songs(answer.storage());
  songs.reserve(found.value().items.size());
  for (const Song& song : found.value().items) songs.emplace_back(songObject(song, answer.storage()));
  answer["songs"] = std::move(songs);
  answer["total"] = found.value().total;
  co_return Result<void>{};
}

Task<Result<void>> albumsRow(Player& player, const Json& command, JsonObject& answer) {
  Result<CatalogPage<Album>> found =
      co_await player.service.searchAlbums(textArgument(command, "terms"), pageArgument(command));
  if (!found) co_return found.error();
  JsonArray albums(answer.storage());
  albums.reserve(found.value().items.size());
  for (const Album& album : found.value().items) albums.emplace_back(albumObject(album, answer.storage()));
  answer["albums"] = std::move(albums);
  answer["total"] = found.value().total;
  co_return Result<void>{};
}

Task<Result<void>> albumRow(Player& player, const Json& command, JsonObject& answer) {
  Result<std::vector<Song>> found = co_await player.service.albumSongs(textArgument(command, "album"));
  if (!found) co_return found.error();
  // An album has songs, or it is not in the catalog.
  if (found.value().empty()) co_return notFoundError();
  JsonArray songs(answer.storage());
  songs.reserve(found.value().size());
  for (const Song& song : found.value()) songs.emplace_back(songObject(song, answer.storage()));
  answer["songs"] = std::move(songs);
  co_return Result<void>{};
}

enum class Guard { none, loaded };
// Whether the answer is followed by a state report.
enum class Report { after, none };

struct CommandWord {
  std::string_view type;
  Guard guard;
  Row row;
  Report report = Report::after;
};

// Tested in this order; the first exact match wins.
constexpr CommandWord commandWords[] = {
    {"check", Guard::none, checkRow},
    {"authorize", Guard::none, authorizeRow},
    {"play", Guard::none, playRow},
    {"stop", Guard::none, stopRow},
    {"pause", Guard::loaded, pauseRow},
    {"resume", Guard::loaded, resumeRow},
    {"next", Guard::loaded, nextRow},
    {"previous", Guard::loaded, previousRow},
    {"seek", Guard::loaded, seekRow},
    {"volume", Guard::none, volumeRow},
    {"search", Guard::none, searchRow, Report::none},
    {"albums", Guard::none, albumsRow, Report::none},
    {"album", Guard::none, albumRow, Report::none},
};

const CommandWord* find(const Json& command) {
  const Json* type = member(command, "type");
  const boost::json::string* text = type ? type->if_string() : nullptr;
  if (!text) return nullptr;
  for (const CommandWord& word : commandWords) {
    if (word.type == std::string_view(*text)) return &word;
  }
  return nullptr;
}

}  // namespace

Task<> handle(Player& player, Json command) {
  // The answer is made in the command's storage, which outlives both.
  JsonObject answer(command.storage());
  answer.reserve(3);
  answer.emplace("type", "answer");
  // No row reads "id", so it moves from the command into the answer.
  if (JsonObject* members = command.if_object()) {
    if (Json* id = members->if_contains("id")) answer.emplace("id", std::move(*id));
  }

  const CommandWord* word = find(command);
  if (word == nullptr) {
    answer["error"] = "unknownCommand";
  } else if (word->guard == Guard::loaded && !player.loaded) {
    answer["error"] = "nothingLoaded";
  } else {
    const Result<void> result = co_await word->row(player, command, answer);
    if (!result) answer["error"] = tolvane::word(result.error());
  }

  player.write(Json(std::move(answer)));
  if (word == nullptr || word->report == Report::after) player.report();
}

}  // namespace tolvane
