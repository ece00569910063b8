#pragma once

// Owners for GLib's C handles, so that no caller releases one by hand.

#include "owner.hpp"

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

namespace quelta::glib {

// Any GObject subclass; the pointer must be a reference the holder owns (sink floating ones).
template <class T> using Object = Owner<T, g_object_unref>;
using Error = Owner<GError, g_error_free>;
using Variant = Owner<GVariant, g_variant_unref>;
using Text = Owner<gchar, g_free>;
using TextList = Owner<gchar*, g_strfreev>;
using HashTable = Owner<GHashTable, g_hash_table_unref>;
using Bytes = Owner<GBytes, g_bytes_unref>;
using MainContext = Owner<GMainContext, g_main_context_unref>;

// The release of a GObject reference for owners that share it (std::shared_ptr).
using ObjectUnref = Deleter<g_object_unref>;

} // namespace quelta::glib
