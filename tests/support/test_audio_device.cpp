#include "support/test_audio_device.h"

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace tolvane::testing {
namespace {

// When a device's clock is to leap next.
enum class Leap { never, atOnce, onResume };
std::atomic<Leap> leapWhen{Leap::never};
std::atomic<GstClockTime> taken{0};  // the length of the samples taken
// Guards the fields of the clocks and devices below. (A standard mutex rather than GLib's, so that
// the thread sanitizer sees it.)
std::mutex stateMutex;

// As far ahead as a sound server's client library was seen to leap: past the largest signed clock
// time, which the pipeline's own arithmetic then takes for a negative one.
constexpr GstClockTime leap = GstClockTime{12'000'000'000} * GST_SECOND;

// ---- the clock: the system's time, plus an offset; never going back ----

struct TolvaneTestClock {
  GstSystemClock parent;
  GstClockTime last;    // the last time told
  GstClockTime offset;  // added to the system's time (modulo 2^64: it stands for a negative one too)
  gboolean leapNext;
};

struct TolvaneTestClockClass {
  GstSystemClockClass parent;
};

G_DEFINE_TYPE(TolvaneTestClock, tolvane_test_clock, GST_TYPE_SYSTEM_CLOCK)

GstClockTime systemTimeOf(GstClock* clock) {
  return GST_CLOCK_CLASS(tolvane_test_clock_parent_class)->get_internal_time(clock);
}

GstClockTime clockTime(GstClock* clock) {
  auto* const self = reinterpret_cast<TolvaneTestClock*>(clock);
  const GstClockTime system = systemTimeOf(clock);
  std::lock_guard lock(stateMutex);
  GstClockTime time = system + self->offset;
  Leap atOnce = Leap::atOnce;
  if (std::exchange(self->leapNext, FALSE) || leapWhen.compare_exchange_strong(atOnce, Leap::never)) time += leap;
  if (time > self->last) {
    self->last = time;
  } else {
    time = self->last;
  }
  return time;
}

// A new stream: the clock goes on from the last time it told, as an audio output's does.
void restart(TolvaneTestClock* self) {
  const GstClockTime system = systemTimeOf(GST_CLOCK(self));
  std::lock_guard lock(stateMutex);
  self->offset = self->last - system;
}

void armLeap(TolvaneTestClock* self) {
  std::lock_guard lock(stateMutex);
  self->leapNext = TRUE;
}

// From zero, as an audio output's clock.
void tolvane_test_clock_init(TolvaneTestClock* self) { self->offset = GstClockTime{0} - systemTimeOf(GST_CLOCK(self)); }

void tolvane_test_clock_class_init(TolvaneTestClockClass* type) {
  GST_CLOCK_CLASS(type)->get_internal_time = clockTime;
}

// ---- the device ----

struct TolvaneTestDevice {
  GstBaseSink parent;
  TolvaneTestClock* clock;
  gboolean resumed;  // playing again, no sample taken since
};

struct TolvaneTestDeviceClass {
  GstBaseSinkClass parent;
};

G_DEFINE_TYPE(TolvaneTestDevice, tolvane_test_device, GST_TYPE_BASE_SINK)

TolvaneTestDevice* deviceOf(gpointer object) { return reinterpret_cast<TolvaneTestDevice*>(object); }

GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  TolvaneTestDevice* const self = deviceOf(sink);
  bool resumed = false;
  {
    std::lock_guard lock(stateMutex);
    resumed = std::exchange(self->resumed, FALSE);
  }
  Leap onResume = Leap::onResume;
  if (resumed && leapWhen.compare_exchange_strong(onResume, Leap::never)) armLeap(self->clock);
  // A sound card takes its samples at its own pace, whatever the clock says.
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
    taken += GST_BUFFER_DURATION(buffer);
    g_usleep(GST_BUFFER_DURATION(buffer) / GST_USECOND);
  }
  return GST_FLOW_OK;
}

// The samples are not held back for the clock (the device's pace is its own); the pipeline still
// reads its position on the clock.
void times(GstBaseSink*, GstBuffer*, GstClockTime* start, GstClockTime* end) {
  *start = GST_CLOCK_TIME_NONE;
  *end = GST_CLOCK_TIME_NONE;
}

// A new stream (the device's samples set up anew, as after a stop).
gboolean setCaps(GstBaseSink* sink, GstCaps*) {
  restart(deviceOf(sink)->clock);
  return TRUE;
}

GstClock* provideClock(GstElement* element) { return GST_CLOCK(gst_object_ref(deviceOf(element)->clock)); }

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    std::lock_guard lock(stateMutex);
    deviceOf(element)->resumed = TRUE;
  }
  return GST_ELEMENT_CLASS(tolvane_test_device_parent_class)->change_state(element, transition);
}

void tolvane_test_device_init(TolvaneTestDevice* self) {
  self->clock = static_cast<TolvaneTestClock*>(
      gst_object_ref_sink(g_object_new(tolvane_test_clock_get_type(), "name", "TolvaneTestClock", nullptr)));
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
}

void finalizeDevice(GObject* object) {
  gst_object_unref(deviceOf(object)->clock);
  G_OBJECT_CLASS(tolvane_test_device_parent_class)->finalize(object);
}

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

void tolvane_test_device_class_init(TolvaneTestDeviceClass* type) {
  G_OBJECT_CLASS(type)->finalize = finalizeDevice;
  GstElementClass* const element = GST_ELEMENT_CLASS(type);
  element->provide_clock = provideClock;
  element->change_state = changeState;
  gst_element_class_set_static_metadata(element, "Test audio device", "Sink/Audio",
                                        "Takes samples in real time and keeps a clock of its own", "Tolvane");
  gst_element_class_add_static_pad_template(element, &sinkTemplate);
  GST_BASE_SINK_CLASS(type)->render = render;
  GST_BASE_SINK_CLASS(type)->set_caps = setCaps;
  GST_BASE_SINK_CLASS(type)->get_times = times;
}

}  // namespace

void registerTestAudioDevice() {
  gst_element_register(nullptr, "tolvanetestdevice", GST_RANK_NONE, tolvane_test_device_get_type());
}

void leapClockAtOnce() { leapWhen = Leap::atOnce; }

void leapClockOnNextResume() { leapWhen = Leap::onResume; }

double takenByTestAudioDevices() { return static_cast<double>(taken.load()) / GST_SECOND; }

}  // namespace tolvane::testing
