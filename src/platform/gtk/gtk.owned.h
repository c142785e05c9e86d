#pragma once
// Owners of GLib handles: the handle is released when the owner goes, on every return path.
// Nothing outside src/platform/gtk (and its tests) includes this.
#include <glib-object.h>

#include <memory>

namespace qv::platform::gtk {

template <auto Free>
struct GFree {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

// GOwned<GKeyFile, g_key_file_unref>, GOwned<gchar, g_free>, ...
template <class T, auto Free>
using GOwned = std::unique_ptr<T, GFree<Free>>;

// A GObject reference.
template <class T>
using gobj = GOwned<T, g_object_unref>;

}  // namespace qv::platform::gtk
