#pragma once

// The one owner of every C handle: a unique_ptr whose deleter is the library's own release
// function, so that no caller releases a handle by hand and every owner reads alike.

#include <memory>

namespace quelta {

// Calls `Free` on a held handle; unique_ptr never calls it on none.
template <auto Free> struct Deleter {
  template <class Handle> void operator()(Handle handle) const { Free(handle); }
};

// `Owner<GVariant, g_variant_unref>`: the pointer to a T that Free releases.
template <class T, auto Free> using Owner = std::unique_ptr<T, Deleter<Free>>;

// The same for a handle that is not a pointer (a file descriptor): `Handle` holds it by value,
// and compares equal to nullptr when it holds none.
template <class Handle, auto Free> struct ValueDeleter : Deleter<Free> { using pointer = Handle; };
template <class Handle, auto Free>
using ValueOwner = std::unique_ptr<Handle, ValueDeleter<Handle, Free>>;

} // namespace quelta
