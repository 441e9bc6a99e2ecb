// Writes GStreamer's registry of plugins to the file GST_REGISTRY names, once, before the tests
// whose helpers share it: each of them then reads it instead of scanning every plugin itself.

#include <gst/gst.h>

int main() {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    g_clear_error(&error);
    return 1;
  }
  return 0;
}
