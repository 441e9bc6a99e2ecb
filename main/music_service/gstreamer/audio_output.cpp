#include "music_service/gstreamer/audio_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "music_service/gstreamer/player_error.h"

namespace tolvane {

namespace {

// Calls `visit` with every element below `bin`, nested bins included, until it returns true.
bool anyElement(GstElement* element, const std::function<bool(GstElement*)>& visit) {
  if (visit(element)) return true;
  if (!GST_IS_BIN(element)) return false;
  bool found = false;
  GstIterator* children = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more && !found;) {
    switch (gst_iterator_next(children, &item)) {
      case GST_ITERATOR_OK:
        found = visit(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC: gst_iterator_resync(children); break;
      default: more = false; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(children);
  return found;
}

bool isSink(GstElement* element) { return GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK); }

std::optional<std::string> locationOf(GstElement* element) {
  if (!isSink(element) || !g_object_class_find_property(G_OBJECT_GET_CLASS(element), "location")) return std::nullopt;
  gchar* location = nullptr;
  g_object_get(element, "location", &location, nullptr);
  GCharRef owned(location);
  return std::string(location ? location : "");
}

// What opening `location` for writing would say, found without opening it.
Result<void> writableFile(const std::string& location) {
  const std::size_t slash = location.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : location.substr(0, slash + 1);
  const bool exists = ::access(location.c_str(), F_OK) == 0;
  if ((exists && ::access(location.c_str(), W_OK) == 0) || (!exists && ::access(folder.c_str(), W_OK | X_OK) == 0)) {
    return {};
  }
  // In the words of GStreamer's file sink, which says the same when it cannot open the file.
  std::string text = "Could not open file \"";
  text.append(location).append("\" for writing.");
  return Error{g_quark_to_string(GST_RESOURCE_ERROR), GST_RESOURCE_ERROR_OPEN_WRITE, std::move(text)};
}

const char* factoryNameOf(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

// The raw audio a pad's template takes (a sink's template may list encoded formats too).
GstCaps* rawAudioOf(GstPad* pad) {
  GstCaps* all = gst_pad_get_pad_template_caps(pad);
  GstCaps* raw = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(all); ++i) {
    if (gst_structure_has_name(gst_caps_get_structure(all, i), "audio/x-raw")) {
      gst_caps_append_structure(raw, gst_structure_copy(gst_caps_get_structure(all, i)));
    }
  }
  gst_caps_unref(all);
  return raw;
}

// GStreamer's threads: the caps and accept-caps queries on a sound-server sink's input, answered from
// its template.
GstPadProbeReturn answerFromTemplate(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
    GstCaps* filter = nullptr;
    gst_query_parse_caps(query, &filter);
    GstCaps* raw = rawAudioOf(pad);
    GstCaps* result = filter ? gst_caps_intersect_full(filter, raw, GST_CAPS_INTERSECT_FIRST) : gst_caps_ref(raw);
    gst_query_set_caps_result(query, result);
    gst_caps_unref(result);
    gst_caps_unref(raw);
    return GST_PAD_PROBE_HANDLED;
  }
  if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    GstCaps* raw = rawAudioOf(pad);
    gst_query_set_accept_caps_result(query, caps && gst_caps_is_subset(caps, raw));
    gst_caps_unref(raw);
    return GST_PAD_PROBE_HANDLED;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void answerFormatsFromTemplates(GstElement* output) {
  anyElement(output, [](GstElement* element) {
    if (std::strcmp(factoryNameOf(element), "pulsesink") == 0) {
      GstRef<GstPad> input = adoptRef(gst_element_get_static_pad(element, "sink"));
      if (input && !g_object_get_data(G_OBJECT(input.get()), "tolvane-answers")) {
        g_object_set_data(G_OBJECT(input.get()), "tolvane-answers", input.get());
        gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answerFromTemplate, nullptr, nullptr);
      }
    }
    return false;
  });
}

Result<GstRef<GstElement>> makeAudioOutput(const std::string& description) {
  GError* failure = nullptr;
  GstRef<GstElement> bin = sinkRef(gst_parse_bin_from_description(description.c_str(), TRUE, &failure));
  GErrorRef error(failure);
  // The parser may return a bin and an error both, for a description it could only partly honour.
  if (error) return errorOf(*error);
  if (!bin) return playerError(PlayerError::noOutput, "the audio output '" + description + "' cannot be made");
  // Unlinked pads are made the bin's own: an output pad means the chain goes on past its last
  // element, which is then no sink.
  GstRef<GstPad> out = adoptRef(gst_element_get_static_pad(bin.get(), "src"));
  const bool hasSink = anyElement(bin.get(), [](GstElement* element) { return isSink(element); });
  if (out || !hasSink) {
    return playerError(PlayerError::noOutput, "the audio output '" + description + "' does not end in a sink");
  }
  GstRef<GstPad> in = adoptRef(gst_element_get_static_pad(bin.get(), "sink"));
  if (!in) return playerError(PlayerError::noOutput, "the audio output '" + description + "' takes no input");
  return bin;
}

bool writesToFile(GstElement* output) {
  return anyElement(output, [](GstElement* element) { return locationOf(element).has_value(); });
}

std::optional<Error> silentStandIn(GstElement* output) {
  // autoaudiosink, finding no output that opens, warns and stands in with a silent sink of this name.
  const bool standIn = anyElement(output, [](GstElement* element) {
    if (std::strcmp(factoryNameOf(element), "autoaudiosink") != 0) return false;
    GstElement* child = gst_bin_get_by_name(GST_BIN(element), "fake-audio-sink");
    GstRef<GstElement> owned(child);
    return child != nullptr;
  });
  if (!standIn) return std::nullopt;
  return playerError(PlayerError::noOutput,
                     "no audio output was found (no sound server answers and no sound device can be opened)");
}

Result<void> probeAudioOutput(const std::string& description) {
  Result<GstRef<GstElement>> made = makeAudioOutput(description);
  if (!made) return made.error();
  GstElement* output = made.value().get();
  // A file is looked at, not opened: opening would empty it.
  std::optional<Result<void>> file;
  anyElement(output, [&file](GstElement* element) {
    if (const std::optional<std::string> location = locationOf(element)) {
      file = writableFile(*location);
      return !file->ok();
    }
    return false;
  });
  if (file) return *file;

  GstRef<GstElement> pipeline = sinkRef(gst_pipeline_new(nullptr));
  gst_bin_add(GST_BIN(pipeline.get()), output);
  // Ready, a sink has connected to its sound server or opened its device; it opens no stream yet.
  Result<void> result;
  if (gst_element_set_state(pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    GstRef<GstBus> bus = adoptRef(gst_element_get_bus(pipeline.get()));
    GstMessageRef message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    GError* failure = nullptr;
    if (message) gst_message_parse_error(message.get(), &failure, nullptr);
    GErrorRef error(failure);
    result = error ? errorOf(*error)
                   : playerError(PlayerError::noOutput, "the audio output '" + description + "' cannot be opened");
  } else if (std::optional<Error> none = silentStandIn(output)) {
    result = *none;
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return result;
}

}  // namespace tolvane
