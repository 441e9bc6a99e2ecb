// The transport's rules on the manual clock: first against a scripted engine, which reports whatever
// a table row says (failing entries, a lost or held output, the output moving on before the news
// arrives); then the rules every engine must share, against the scripted engine and the simulated
// service's engine alike, so that the two cannot drift apart.

#include "music_service/transport/transport_player.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "music_service/simulated/simulated_engine.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "support/scripted_engine.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Songs "a", "b", "c", ... of these durations (none when negative).
std::vector<std::shared_ptr<const Song>> songsOf(const std::vector<double>& durations) {
  std::vector<std::shared_ptr<const Song>> songs;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    const std::string id(1, static_cast<char>('a' + i));
    songs.push_back(std::make_shared<const Song>(
        Song{id, id, "Artist", std::nullopt, durations[i] >= 0 ? std::optional<double>(durations[i]) : std::nullopt,
             std::nullopt, "file:///" + id}));
  }
  return songs;
}

// A player over an engine, with what it announces recorded as the changes it announced (read in a
// job of their own, once made, as the state report reads them).
class TransportFixture {
 public:
  // makeEngine gets the fixture's own loop; loop is declared before player, so it exists when the
  // engine and the player are built.
  explicit TransportFixture(const std::function<std::unique_ptr<Engine>(RunLoop& loop)>& makeEngine)
      : player(std::make_unique<TransportPlayer>(loop, makeEngine(loop))) {
    // Records each status as "status " plus describe() of it, inside the posted job.
    stateWatch = player->stateWillChange().sink(
        [this] { loop.post([this] { changes.push_back("status " + describe(player->playbackStatus())); }); });
  }

  // Subscribes to the queue object the player holds after the set, then runs the loop and clears
  // changes, so a test sees only what happens once its queue is in place.
  void setQueue(const std::vector<double>& durations) {
    player->setQueue(songsOf(durations));
    queueWatch = player->queue()->objectWillChange().sink(
        [this] { loop.post([this] { changes.push_back("entry " + current()); }); });
    loop.runUntilIdle();
    changes.clear();
  }

  std::string current() const {
    const std::optional<QueueEntry> entry = player->queue()->currentEntry();
    // "(none)" when there is no current entry or the entry has no song.
    return entry && entry->song ? entry->song->id : "(none)";
  }

  // The result of `future` once the loop has run what is due; nullopt while it waits.
  template <typename T>
  std::optional<T> outcome(Future<T>& future) {
    // Runs the due jobs first, then polls the future directly through await_ready and
    // await_resume, without suspending any coroutine.
    loop.runUntilIdle();
    if (!future.await_ready()) return std::nullopt;
    return future.await_resume();
  }

  std::vector<std::string> takeChanges() {
    // Running the loop first lets posted report jobs add their entries before the list is taken
    // and emptied.
    loop.runUntilIdle();
    return std::exchange(changes, {});
  }

  ManualClock clock;
  RunLoop loop{clock};
  std::unique_ptr<TransportPlayer> player;
  std::vector<std::string> changes;
  Cancellable stateWatch;
  Cancellable queueWatch;
};

class ScriptedTransportTest : public ::testing::Test {
 public:
  // The fixture builds the player inside this constructor, so makeEngine runs before the body and
  // stores the engine pointer the tests script.
  ScriptedTransportTest() : fixture([this](RunLoop&) { return makeEngine(); }) {}

  std::unique_ptr<Engine> makeEngine() {
    auto owned = std::make_unique<ScriptedEngine>();
    engine = owned.get();
    return owned;
  }

  // Plays the queue from its current entry: loaded, the output plays, the entry's samples come.
  void startPlaying() {
    // The sequence: play; run the loop so the engine is asked to load and play; report the current
    // entry's first samples; answer the play with success; then collect the result and clear the
    // changes and asked operations, so a test starts clean.
    Future<Result<void>> played = player().play();
    fixture.loop.runUntilIdle();
    engine->started(entryIndex());
    engine->answerPlays(Result<void>{});
    const std::optional<Result<void>> result = fixture.outcome(played);
    ASSERT_TRUE(result && result->ok());
    fixture.takeChanges();
    engine->takeAsked();
  }

  // The current id's letter minus 'a', e.g. "c" gives 2.
  std::size_t entryIndex() const { return static_cast<std::size_t>(fixture.current()[0] - 'a'); }

  TransportPlayer& player() { return *fixture.player; }

  // Declared before fixture, so this default runs first; declared after, it would reset the
  // pointer makeEngine set while fixture was being built.
  ScriptedEngine* engine = nullptr;
  TransportFixture fixture;
};

TEST_F(ScriptedTransportTest, APlayCompletesOnceTheOutputPlaysAndItsAnswerLeadsTheReports) {
  fixture.setQueue({10, 10});
  Future<Result<void>> played = player().play();
  EXPECT_FALSE(fixture.outcome(played)) << "complete before the output plays";
  EXPECT_EQ(engine->takeAsked(), (std::vector<std::string>{"load 0 at 0", "play"}));
  // Still stopped: the status changes only once the output plays.
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::stopped);

  // The caller resumes in a job posted before the one that reports the change.
  std::vector<std::string> order;
  Cancellable watch = player().stateWillChange().sink([&] { fixture.loop.post([&] { order.push_back("report"); }); });
  engine->started(0);
  engine->answerPlays(Result<void>{});
  // The future is ready as soon as the engine answers, before any loop job runs.
  ASSERT_TRUE(played.await_ready());
  fixture.loop.post([&] { order.push_back("after"); });
  fixture.loop.runUntilIdle();
  // "report" comes first because its job was posted while the engine answered, before "after" was
  // posted.
  EXPECT_EQ(order, (std::vector<std::string>{"report", "after"}));
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  EXPECT_EQ(fixture.takeChanges(), (std::vector<std::string>{"status playing"}));
}

TEST_F(ScriptedTransportTest, EntriesThatCannotBePlayedArePassedOverAndNeverCurrent) {
  const Error broken{"decoder", 7, "broken"};
  const Error gone{"file", 3, "gone"};
  struct Row {
    const char* name;
    std::function<void(ScriptedTransportTest&)> script;
    std::string current;
    PlaybackStatus status;
    std::vector<std::string> changes;
  };
  const Row rows[] = {
      {"the first entry, before a play starts",
       [&](ScriptedTransportTest& t) {
         Future<Result<void>> played = t.player().play();
         t.fixture.loop.runUntilIdle();
         // Entry 0 fails before any sample and entry 1 starts, so "b" is the first entry reported
         // and the play succeeds.
         t.engine->report(engine_event::EntryFailed{0, broken});
         t.engine->started(1);
         t.engine->answerPlays(Result<void>{});
         const auto result = t.fixture.outcome(played);
         ASSERT_TRUE(result);
         EXPECT_TRUE(result->ok());
       },
       "b",
       PlaybackStatus::playing,
       {"entry b", "status playing"}},
      {"one handed over to follow the entry that plays",
       [&](ScriptedTransportTest& t) {
         t.startPlaying();
         // b fails while a still plays; c then starts, so b is never current and only "entry c" is
         // reported.
         t.engine->report(engine_event::EntryFailed{1, broken});
         t.engine->started(2);
       },
       "c",
       PlaybackStatus::playing,
       {"entry c"}},
      // The last entry is shown at its end while playing, so that the end of the queue is seen as
      // after a song that played out; then the queue stands on its first entry.
      {"the last one",
       [&](ScriptedTransportTest& t) {
         t.startPlaying();
         // b starts and the loop reports it, so "entry b" is recorded before c fails.
         t.engine->started(1);
         t.fixture.loop.runUntilIdle();
         t.engine->report(engine_event::EntryFailed{2, gone});
         t.engine->report(engine_event::QueueEnded{});
       },
       "a",
       PlaybackStatus::paused,
       {"entry b", "entry c", "entry a", "status paused"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fixture.setQueue({10, 10, 10});
    row.script(*this);
    EXPECT_EQ(fixture.takeChanges(), row.changes);
    EXPECT_EQ(fixture.current(), row.current);
    EXPECT_EQ(player().playbackStatus(), row.status);
    // Each row ends stopped with its changes dropped, so the next row starts from the same state.
    player().stop();
    fixture.takeChanges();
  }
}

TEST_F(ScriptedTransportTest, APlayFailsOnlyWhenNoEntryCanPlayWithTheFirstOnesError) {
  fixture.setQueue({10, 10, 10});
  Future<Result<void>> played = player().play();
  fixture.loop.runUntilIdle();
  // Every entry fails and then the queue ends, so the play fails with entry 0's error and the
  // engine is unloaded.
  engine->report(engine_event::EntryFailed{0, Error{"file", 3, "first gone"}});
  engine->report(engine_event::EntryFailed{1, Error{"decoder", 7, "broken"}});
  engine->report(engine_event::EntryFailed{2, Error{"file", 3, "last gone"}});
  engine->report(engine_event::QueueEnded{});
  const auto result = fixture.outcome(played);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().localizedDescription, "first gone");
  EXPECT_NE(player().playbackStatus(), PlaybackStatus::playing);
  EXPECT_EQ(engine->asked.back(), "unload");
  EXPECT_EQ(fixture.current(), "a");
}

TEST_F(ScriptedTransportTest, TheNextEntryIsCurrentFromItsFirstSampleAndPositionsNeverShowItBefore) {
  fixture.setQueue({10, 10});
  startPlaying();
  // at is the position the engine reports: an entry and seconds into it.
  engine->at = EnginePosition{0, 9.5};
  EXPECT_EQ(player().playbackTime(), 9.5);
  // The output has begun the next entry, and the news has yet to come: the current one has played out.
  engine->at = EnginePosition{1, 0.2};
  EXPECT_EQ(fixture.current(), "a");
  // Entry 1 has not been announced, so a's time is held at its 10-second length.
  EXPECT_EQ(player().playbackTime(), 10.0);
  // Once entry 1's first samples are announced, b is current and the time is b's own 0.2 s.
  engine->report(engine_event::StreamStarted{1});
  EXPECT_EQ(fixture.current(), "b");
  EXPECT_EQ(player().playbackTime(), 0.2);
  EXPECT_EQ(fixture.takeChanges(), (std::vector<std::string>{"entry b"}));
}

TEST_F(ScriptedTransportTest, ASeekIsMadeInTheCurrentEntryEvenAfterTheOutputMovedOn) {
  fixture.setQueue({10, 10});
  startPlaying();
  engine->at = EnginePosition{1, 0.1};  // the next entry's samples have begun, unannounced
  player().setPlaybackTime(4.0);
  // The seek goes to entry 0, the current one, not to the entry the output has reached.
  EXPECT_EQ(engine->takeAsked(), (std::vector<std::string>{"seek 0 to 4"}));
  EXPECT_EQ(fixture.current(), "a");
  // Until the engine tells where it is, the position is where it was asked to be.
  engine->at.reset();
  EXPECT_EQ(player().playbackTime(), 4.0);
}

TEST_F(ScriptedTransportTest, ALostOutputInterruptsWherePlaybackStoodAndPlayGoesOnFromThereOrFails) {
  fixture.setQueue({200, 10});
  startPlaying();
  engine->at = EnginePosition{0, 12.8};
  const Error lost{"output", 1, "the sound server went away"};
  // The lost event carries 12.5, which is kept over the engine's 12.8.
  engine->report(engine_event::OutputLost{lost, 12.5});
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::interrupted);
  EXPECT_EQ(player().playbackTime(), 12.5) << "where the output stopped taking samples";
  EXPECT_FALSE(engine->loaded());

  // Asked to play while no output can be opened: the play fails and the status stays.
  Future<Result<void>> refused = player().play();
  fixture.loop.runUntilIdle();
  // Each play asks for an unload, a load of entry 0 at 12.5, then a play.
  EXPECT_EQ(engine->takeAsked(), (std::vector<std::string>{"unload", "load 0 at 12.5", "play"}));
  // The play is answered with the loss error, so it fails and playback stays interrupted at 12.5.
  engine->answerPlays(lost);
  const auto failed = fixture.outcome(refused);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok());
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::interrupted);
  EXPECT_EQ(player().playbackTime(), 12.5);

  // Once it can, a new output plays from there.
  Future<Result<void>> resumed = player().play();
  fixture.loop.runUntilIdle();
  EXPECT_EQ(engine->takeAsked(), (std::vector<std::string>{"unload", "load 0 at 12.5", "play"}));
  engine->started(0);
  engine->answerPlays(Result<void>{});
  const auto played = fixture.outcome(resumed);
  ASSERT_TRUE(played && played->ok());
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
}

TEST_F(ScriptedTransportTest, AnOutputHeldByAnotherProgramInterruptsUntilLetGo) {
  fixture.setQueue({200});
  startPlaying();
  engine->at = EnginePosition{0, 30.0};
  engine->report(engine_event::OutputHeld{true});
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::interrupted);
  // Held by another program, the output is paused through the engine and the time is frozen.
  EXPECT_EQ(engine->takeAsked(), (std::vector<std::string>{"pause"}));
  engine->at = EnginePosition{0, 31.0};
  EXPECT_EQ(player().playbackTime(), 30.0) << "held where it stood";
  // Let go while interrupted: play is asked again and the status returns to playing.
  engine->report(engine_event::OutputHeld{false});
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  EXPECT_EQ(engine->takeAsked(), (std::vector<std::string>{"play"}));
  // Let go after a pause by the user: the pause stands.
  engine->report(engine_event::OutputHeld{true});
  player().pause();
  engine->report(engine_event::OutputHeld{false});
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::paused);
}

TEST_F(ScriptedTransportTest, ALengthLearnedFromTheStreamIsTheEntrysLengthFromThenOn) {
  fixture.setQueue({3.0, 10});
  startPlaying();
  // The stream's 7 s replace the song's 3 s in the current entry's song.
  engine->report(engine_event::DurationLearned{0, 7.0});
  ASSERT_TRUE(player().queue()->currentEntry()->song->duration);
  EXPECT_EQ(*player().queue()->currentEntry()->song->duration, 7.0);
  engine->at = EnginePosition{0, 7.004};
  EXPECT_EQ(player().playbackTime(), 7.0) << "clamped to the stream's length";
  player().setPlaybackTime(5.0);  // past what the song said, within the stream
  EXPECT_EQ(fixture.current(), "a");
  // 7 s is at the learned length, so the entry ends and b becomes current.
  player().setPlaybackTime(7.0);
  EXPECT_EQ(fixture.current(), "b");
}

TEST_F(ScriptedTransportTest, AStopKeepsTheQueueObjectAndItsCurrentEntryOnly) {
  fixture.setQueue({10, 10, 10, 10});
  startPlaying();
  // c is current when the stop comes, so c is the entry kept.
  engine->started(2);
  const std::shared_ptr<MusicQueue> queue = player().queue();
  player().stop();
  EXPECT_EQ(player().queue(), queue);
  EXPECT_EQ(fixture.current(), "c");
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::stopped);
  // Stopping puts the time back to zero, and the last operation asked of the engine is an unload.
  EXPECT_EQ(player().playbackTime(), 0.0);
  EXPECT_EQ(static_cast<EntryQueue&>(*queue).entries->size(), 1u) << "the other entries' memory goes";
  EXPECT_EQ(engine->asked.back(), "unload");
}

// ---- the rules every engine shares ----

// Drives the transport over one kind of engine.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual TransportFixture& fixture() = 0;
  // Starts playing the queue's current entry and waits until it plays.
  virtual void startPlaying() = 0;
  // Lets the entry that plays play out.
  virtual void playOut() = 0;
  // Lets what the operations wait for pass (an engine's latency, the output starting).
  virtual void settle() = 0;
};

// Plays the engine's part by hand: it reports first samples and queue ends and answers plays.
class ScriptedDriver final : public Driver {
 public:
  // engine_ is declared before fixture_ for the same reason as in ScriptedTransportTest.
  ScriptedDriver() : fixture_([this](RunLoop&) { return take(); }) {}
  TransportFixture& fixture() override { return fixture_; }
  void startPlaying() override {
    Future<Result<void>> played = fixture_.player->play();
    settle();
    // A fatal assertion here returns only from this helper, not from the test.
    ASSERT_TRUE(fixture_.outcome(played));
  }
  void playOut() override {
    const std::size_t entry = static_cast<std::size_t>(fixture_.current()[0] - 'a');
    // If another entry follows, its samples start; on the last, e.g. c of three, 3 < 3 fails and
    // the queue ends instead.
    if (entry + 1 < static_cast<EntryQueue&>(*fixture_.player->queue()).entries->size()) {
      engine_->started(entry + 1);
    } else {
      engine_->report(engine_event::QueueEnded{});
    }
    fixture_.loop.runUntilIdle();
  }
  void settle() override {
    fixture_.loop.runUntilIdle();
    // Only a waiting play is answered, after its entry's first samples, so the play ends with the
    // entry playing.
    if (engine_->playWaiting()) {
      engine_->started(static_cast<std::size_t>(fixture_.current()[0] - 'a'));
      engine_->answerPlays(Result<void>{});
    }
    fixture_.loop.runUntilIdle();
  }

 private:
  std::unique_ptr<Engine> take() {
    auto owned = std::make_unique<ScriptedEngine>();
    engine_ = owned.get();
    return owned;
  }
  ScriptedEngine* engine_ = nullptr;
  TransportFixture fixture_;
};

// Drives the simulated engine by advancing manual time, with empty latency and failure maps.
class SimulatedDriver final : public Driver {
 public:
  SimulatedDriver()
      : fixture_([this](RunLoop& loop) { return std::make_unique<SimulatedEngine>(loop, latencies_, failures_); }) {}
  TransportFixture& fixture() override { return fixture_; }
  void startPlaying() override {
    Future<Result<void>> played = fixture_.player->play();
    settle();
    ASSERT_TRUE(fixture_.outcome(played));
  }
  void playOut() override {
    // Time left in the current entry, e.g. a 4 s entry at 0 s advances 4 s; the entry must have a
    // known duration.
    const double left = *fixture_.player->queue()->currentEntry()->song->duration - fixture_.player->playbackTime();
    fixture_.loop.advance(std::chrono::duration_cast<Duration>(Seconds{left}));
  }
  // 50 ms of manual time, so whatever the engine has scheduled for that span runs.
  void settle() override { fixture_.loop.advance(50ms); }

 private:
  std::map<Operation, Duration> latencies_;
  std::map<Operation, Error> failures_;
  TransportFixture fixture_;
};

template <typename D>
class SharedRulesTest : public ::testing::Test {
 protected:
  D driver;
  TransportFixture& fixture() { return driver.fixture(); }
  TransportPlayer& player() { return *driver.fixture().player; }
};

using Drivers = ::testing::Types<ScriptedDriver, SimulatedDriver>;
// Each typed test runs once per driver.
TYPED_TEST_SUITE(SharedRulesTest, Drivers);

TYPED_TEST(SharedRulesTest, EntriesPlayOutIntoTheNextAndTheLastIntoTheFirstPaused) {
  // Durations 4, 6, 2: three play-outs go from a to b, from b to c, then from c past the end back
  // to a, paused at 0.
  this->fixture().setQueue({4, 6, 2});
  this->driver.startPlaying();
  this->fixture().takeChanges();
  this->driver.playOut();
  EXPECT_EQ(this->fixture().current(), "b");
  EXPECT_EQ(this->player().playbackStatus(), PlaybackStatus::playing);
  EXPECT_EQ(this->player().playbackTime(), 0.0);
  this->driver.playOut();
  this->driver.playOut();
  EXPECT_EQ(this->fixture().current(), "a");
  EXPECT_EQ(this->player().playbackStatus(), PlaybackStatus::paused);
  EXPECT_EQ(this->player().playbackTime(), 0.0);
  EXPECT_EQ(this->fixture().takeChanges(),
            (std::vector<std::string>{"entry b", "entry c", "entry a", "status paused"}));
}

TYPED_TEST(SharedRulesTest, SkipsMoveAndStayAtTheEnds) {
  struct Row {
    const char* name;
    std::size_t from;
    bool next;
    std::string to;
    PlaybackStatus status;
  };
  const Row rows[] = {
      {"next in the middle", 1, true, "c", PlaybackStatus::playing},
      // On the last entry, as when the queue plays out.
      {"next on the last", 2, true, "a", PlaybackStatus::paused},
      {"previous in the middle", 1, false, "a", PlaybackStatus::playing},
      // On the first entry, that entry again from its start.
      {"previous on the first", 0, false, "a", PlaybackStatus::playing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    this->fixture().setQueue({100, 100, 100});
    this->driver.startPlaying();
    for (std::size_t i = 0; i < row.from; ++i) this->driver.playOut();
    // Three seconds into the entry, so each skip starts mid-entry; a time below 1 s afterwards
    // shows the target starts from its beginning.
    this->fixture().loop.advance(3s);
    Future<Result<void>> skipped = row.next ? this->player().skipToNextEntry() : this->player().skipToPreviousEntry();
    this->driver.settle();
    const auto result = this->fixture().outcome(skipped);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok());
    EXPECT_EQ(this->fixture().current(), row.to);
    EXPECT_EQ(this->player().playbackStatus(), row.status);
    EXPECT_LT(this->player().playbackTime(), 1.0);
    this->player().stop();
  }
}

TYPED_TEST(SharedRulesTest, APositionAtOrPastTheEndOfTheEntryThatPlaysEndsIt) {
  this->fixture().setQueue({100, 100});
  this->driver.startPlaying();
  // 100 equals a's length, so a ends and b plays.
  this->player().setPlaybackTime(100.0);
  this->driver.settle();
  EXPECT_EQ(this->fixture().current(), "b");
  EXPECT_EQ(this->player().playbackStatus(), PlaybackStatus::playing);
  // Far past b, the last entry, so the queue ends as if it had played out.
  this->player().setPlaybackTime(1e9);
  this->driver.settle();
  EXPECT_EQ(this->fixture().current(), "a");
  EXPECT_EQ(this->player().playbackStatus(), PlaybackStatus::paused);
  // Paused, a position past the end is only stored.
  this->player().setPlaybackTime(500.0);
  EXPECT_EQ(this->fixture().current(), "a");
  EXPECT_EQ(this->player().playbackTime(), 500.0);
}

TYPED_TEST(SharedRulesTest, APauseOrAStopWinsOverAPlayStillStarting) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stop" : "pause");
    this->fixture().setQueue({100});
    // The pause or stop comes before the loop runs, while the play is still starting.
    Future<Result<void>> played = this->player().play();
    if (stopping) {
      this->player().stop();
    } else {
      this->player().pause();
    }
    this->driver.settle();
    const auto result = this->fixture().outcome(played);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok()) << "the play succeeds and changes nothing";
    EXPECT_EQ(this->player().playbackStatus(), stopping ? PlaybackStatus::stopped : PlaybackStatus::paused);
    this->fixture().loop.advance(10s);
    // Still 0 after 10 s, so no output went on playing.
    EXPECT_EQ(this->player().playbackTime(), 0.0);
  }
}

TYPED_TEST(SharedRulesTest, OperationsOnAnEmptyQueueFail) {
  // With an empty queue, play and both skips must each fail, leaving the player stopped.
  this->fixture().setQueue({});
  std::vector<Future<Result<void>>> asked;
  asked.push_back(this->player().play());
  asked.push_back(this->player().skipToNextEntry());
  asked.push_back(this->player().skipToPreviousEntry());
  this->driver.settle();
  for (Future<Result<void>>& future : asked) {
    const auto result = this->fixture().outcome(future);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok());
  }
  EXPECT_EQ(this->player().playbackStatus(), PlaybackStatus::stopped);
}

}  // namespace
}  // namespace tolvane::testing
