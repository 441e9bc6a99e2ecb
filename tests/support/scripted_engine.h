#pragma once

// An engine that does what the test tells it: it records what the transport asks of it and reports
// the events the test gives it, on the main loop. Operations are admitted at once; a play waits for
// the test to answer it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "music_service/transport/engine.h"

namespace tolvane::testing {

class ScriptedEngine final : public Engine {
 public:
  // What the transport asked, in order, as text: "load 2 at 1.5", "play", "pause", "seek 0 to 3",
  // "unload".
  std::vector<std::string> asked;
  // Where the output stands, as position() tells it.
  std::optional<EnginePosition> at;

  void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
  void admit(Admission, Completion done) override { done(Result<void>{}); }
  void load(std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds) override {
    entries_ = std::move(entries);
    asked.push_back("load " + std::to_string(entry) + " at " + number(seconds));
    at.reset();
    answerPlays(Result<void>{});  // an earlier load's plays are overtaken
  }
  void play(Completion started) override {
    asked.push_back("play");
    plays_.push_back(std::move(started));
  }
  void pause() override {
    asked.push_back("pause");
    answerPlays(Result<void>{});
  }
  void seek(std::size_t entry, double seconds) override {
    asked.push_back("seek " + std::to_string(entry) + " to " + number(seconds));
  }
  void unload() override {
    asked.push_back("unload");
    entries_.reset();
    at.reset();
    answerPlays(Result<void>{});
  }
  std::optional<EnginePosition> position() const override { return at; }
  void setVolume(double level) override { asked.push_back("volume " + number(level)); }
  Error emptyQueueError() const override { return Error{"scripted", 1, "The queue is empty"}; }

  // For the test.
  // The output plays (or cannot, with `result`'s error): answers the plays waiting.
  void answerPlays(const Result<void>& result) {
    for (const Completion& done : std::exchange(plays_, {})) done(result);
  }
  bool playWaiting() const { return !plays_.empty(); }
  void report(const EngineEvent& event) { handler_(event); }
  // The first samples of `entry` reach the output, at its start.
  void started(std::size_t entry) {
    at = EnginePosition{entry, 0.0};
    report(engine_event::StreamStarted{entry});
  }
  bool loaded() const { return entries_ != nullptr; }
  // What was asked since the last call.
  std::vector<std::string> takeAsked() { return std::exchange(asked, {}); }

 private:
  static std::string number(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
  }

  EventHandler handler_;
  std::shared_ptr<const EntryList> entries_;
  std::vector<Completion> plays_;
};

}  // namespace tolvane::testing
