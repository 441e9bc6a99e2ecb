/*
 * Serves the catalog from the library's index by running each query on the worker thread, where
 * one connection is opened on first use and reused. Results go back to the main loop through a
 * completer. onWorker opens the index when needed, brings an earlier schema up to date, opens it
 * again when the file was replaced, and closes it once no request is waiting. The catalog methods
 * answer a not-yet-made index with an empty result or success, and an unreadable one with
 * indexUnusable. Authorization comes from the folder's permissions and the country code from the
 * locale variables.
 */
#include "music_service/library/library_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "music_service/library/library_error.h"
#include "music_service/library/text.h"

namespace tolvane {

LibraryService::LibraryService(RunLoop& loop, Worker& worker, std::string root, std::string indexFile,
                               MusicPlayer& player, SubscriptionLookup subscription)
    : loop_(loop),
      worker_(worker),
      root_(std::move(root)),
      indexFile_(std::move(indexFile)),
      player_(player),
      subscription_(std::move(subscription)),
      reader_(std::make_shared<Reader>()) {}

LibraryService::~LibraryService() = default;

template <typename T>
Future<T> LibraryService::onWorker(std::function<T(Result<LibraryIndex*>)> query) {
  Completer<T> completer(loop_);
  Future<T> future = completer.future();
  // The worker only carries the completer (a shared handle); it is completed on the main loop.
  std::weak_ptr<bool> alive = alive_;
  // Counted before posting, so a job that ends while another is still queued sees pending above
  // one and keeps the connection open for it.
  reader_->pending.fetch_add(1);
  // The job captures copies of the file and root and a shared pointer to the reader, so it reads
  // no member of the service.
  worker_.post([&loop = loop_, reader = reader_, file = indexFile_, root = root_, query = std::move(query),
                completer = std::move(completer), alive]() mutable {
    std::optional<LibraryIndex>& index = reader->index;
    // An index set aside and made anew by another process is read afresh.
    if (index && index->replaced()) index.reset();
    std::optional<Error> problem;
    // When open fails with noIndexYet, problem stays empty and index stays null, so the query gets
    // a null pointer instead of an error.
    if (!index) {
      Result<LibraryIndex> opened = LibraryIndex::open(file, root);
      if (opened) {
        // An index of an earlier schema is brought up to date by whichever connection finds it first.
        if (Result<void> upgraded = opened.value().upgrade(); !upgraded) {
          problem = upgraded.error();
        } else {
          // Only an opened and upgraded connection is kept; after a failed upgrade it is dropped,
          // and the next request tries again from the start.
          index.emplace(std::move(opened.value()));
        }
      } else if (opened.error().code != LibraryErrorCode::noIndexYet) {
        problem = opened.error();
      }
    }
    // No index made yet: an empty catalog (a null index), not a failure.
    T value = query(
        problem ? Result<LibraryIndex*>(libraryError(LibraryErrorCode::indexUnusable,
                                                     "the index cannot be read: " + problem->localizedDescription))
                : Result<LibraryIndex*>(index ? &*index : nullptr));
    // The connection closes when no request waits: the last one to close takes the log back into
    // the database, so that an idle helper (and one that ends) leaves no journal files behind.
    if (reader->pending.fetch_sub(1) == 1) index.reset();
    // If the service is gone, the completer is dropped without being completed.
    loop.post([completer = std::move(completer), alive, value = std::move(value)]() mutable {
      if (alive.lock()) completer.complete(std::move(value));
    });
  });
  return future;
}

Future<Result<std::vector<Song>>> LibraryService::catalogSongs(const std::vector<std::string>& ids) {
  return onWorker<Result<std::vector<Song>>>([ids](Result<LibraryIndex*> index) -> Result<std::vector<Song>> {
    if (!index) return index.error();
    if (!index.value()) return std::vector<Song>{};
    // lookup leaves out ids it does not know, so the list may be shorter than ids.
    Result<std::vector<IndexedSong>> found = index.value()->lookup(ids);
    if (!found) return found.error();
    std::vector<Song> songs;
    songs.reserve(found.value().size());
    for (const IndexedSong& song : found.value()) songs.push_back(index.value()->songOf(song));
    return songs;
  });
}

Future<Result<CatalogPage<Song>>> LibraryService::searchSongs(const std::string& terms, PageRange range) {
  return onWorker<Result<CatalogPage<Song>>>([terms, range](Result<LibraryIndex*> index) -> Result<CatalogPage<Song>> {
    if (!index) return index.error();
    if (!index.value()) return CatalogPage<Song>{};
    Result<IndexPage<IndexedSong>> found = index.value()->searchSongs(terms, range.offset, range.limit);
    if (!found) return found.error();
    // total counts every match, not just those in this page, so the caller can page on.
    CatalogPage<Song> page{{}, found.value().total};
    page.items.reserve(found.value().items.size());
    for (const IndexedSong& song : found.value().items) page.items.push_back(index.value()->songOf(song));
    return page;
  });
}

Future<Result<CatalogPage<Album>>> LibraryService::searchAlbums(const std::string& terms, PageRange range) {
  return onWorker<Result<CatalogPage<Album>>>(
      [terms, range](Result<LibraryIndex*> index) -> Result<CatalogPage<Album>> {
        if (!index) return index.error();
        if (!index.value()) return CatalogPage<Album>{};
        Result<IndexPage<IndexedAlbum>> found = index.value()->searchAlbums(terms, range.offset, range.limit);
        if (!found) return found.error();
        CatalogPage<Album> page{{}, found.value().total};
        page.items.reserve(found.value().items.size());
        for (const IndexedAlbum& album : found.value().items) page.items.push_back(index.value()->albumOf(album));
        return page;
      });
}

Future<Result<std::vector<Song>>> LibraryService::albumSongs(const std::string& albumId) {
  return onWorker<Result<std::vector<Song>>>([albumId](Result<LibraryIndex*> index) -> Result<std::vector<Song>> {
    if (!index) return index.error();
    // An id that idOfText cannot read gives an empty list, the same answer as an unknown album.
    const std::optional<std::int64_t> id = idOfText(albumId);
    if (!index.value() || !id) return std::vector<Song>{};
    Result<std::vector<IndexedSong>> found = index.value()->albumSongs(*id);
    if (!found) return found.error();
    std::vector<Song> songs;
    songs.reserve(found.value().size());
    for (const IndexedSong& song : found.value()) songs.push_back(index.value()->songOf(song));
    return songs;
  });
}

Future<Result<void>> LibraryService::searchCatalog(const std::string&, int) {
  // The probe asks whether the catalog can be searched at all: whether the index can be read.
  return onWorker<Result<void>>([](Result<LibraryIndex*> index) -> Result<void> {
    if (!index) return index.error();
    if (!index.value()) return {};
    // With an index present, the answer is whether one read of it succeeds.
    return index.value()->probe();
  });
}

AuthorizationStatus LibraryService::authorizationOf(const std::string& root) {
  struct stat info {};
  // EACCES means some folder on the path cannot be searched, so the answer is denied; any other
  // failure, such as a missing folder, gives notDetermined.
  if (::stat(root.c_str(), &info) != 0) {
    return errno == EACCES ? AuthorizationStatus::denied : AuthorizationStatus::notDetermined;
  }
  if (!S_ISDIR(info.st_mode)) return AuthorizationStatus::notDetermined;
  // Listing a folder needs read permission and entering it needs execute, so lacking either gives
  // denied.
  return ::access(root.c_str(), R_OK | X_OK) == 0 ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
}

AuthorizationStatus LibraryService::authorizationStatus() const { return authorizationOf(root_); }

Future<AuthorizationStatus> LibraryService::requestAuthorization() {
  // There is nobody to ask: the request looks at the folder again, on the worker.
  return onWorker<AuthorizationStatus>([root = root_](Result<LibraryIndex*>) { return authorizationOf(root); });
}

std::optional<std::string> LibraryService::territoryOf(const std::string& locale) {
  // language[_TERRITORY][.codeset][@modifier]
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  const auto underscore = name.find('_');
  // "C" has no underscore and "en_" has nothing after it, so both give nullopt.
  if (underscore == std::string::npos || underscore + 1 >= name.size()) return std::nullopt;
  std::string territory = name.substr(underscore + 1);
  // A territory with any other character, such as "U-S", is rejected instead of passed on partly.
  if (!std::all_of(territory.begin(), territory.end(), [](unsigned char c) { return std::isalnum(c); })) {
    return std::nullopt;
  }
  std::transform(territory.begin(), territory.end(), territory.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return territory;
}

Future<Result<std::string>> LibraryService::currentCountryCode() {
  // The locale that names the user's messages, as the C library would choose it.
  std::string locale;
  // The first variable that is set and not empty wins, so LC_ALL takes precedence over LC_MESSAGES
  // and LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) {
      locale = value;
      break;
    }
  }
  // Answered on the calling thread at once; the worker is not needed for the environment.
  Completer<Result<std::string>> completer(loop_);
  if (std::optional<std::string> territory = territoryOf(locale)) {
    completer.complete(*territory);
  } else {
    // An empty locale is shown as "(none)" so that the message still names something.
    completer.complete(
        libraryError(LibraryErrorCode::noTerritory,
                     "the locale names no territory: " + (locale.empty() ? std::string("(none)") : locale)));
  }
  return completer.future();
}

}  // namespace tolvane
