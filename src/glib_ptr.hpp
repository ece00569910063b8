#pragma once

// Owners for GLib's C handles, so that no caller releases one by hand.

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace quelta::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct StrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// Any GObject subclass; the pointer must be a reference the holder owns (sink floating ones).
template <class T> using Object = std::unique_ptr<T, ObjectUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Text = std::unique_ptr<gchar, Free>;
using TextList = std::unique_ptr<gchar*, StrvFree>;
using HashTable = std::unique_ptr<GHashTable, HashTableUnref>;
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

} // namespace quelta::glib
