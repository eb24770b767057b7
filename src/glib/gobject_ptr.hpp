// Owning holders for GLib, GObject and WebKit objects, so that every
// reference the shell takes is given back on every path, early returns
// included. Plain GLib only: the web-process extension uses them too.
//
// Ref-counted GObjects go in ObjectRef, which says how it got its reference:
// adopt_ref (the call handed one over, "transfer full"), add_ref (someone else
// owns the object, "transfer none"), sink_ref (a new floating object such as a
// widget). Everything else goes in Owned<T, free function>.
#pragma once

#include <glib-object.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace selka::glib {

template <class T>
class ObjectRef {
 public:
  using pointer = T*;

  ObjectRef() noexcept = default;
  ObjectRef(std::nullptr_t) noexcept {}
  ObjectRef(const ObjectRef& other) noexcept : p_(other.p_ ? static_cast<T*>(g_object_ref(other.p_)) : nullptr) {}
  ObjectRef(ObjectRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ObjectRef() { reset(); }

  static ObjectRef adopt(T* p) noexcept {
    ObjectRef r;
    r.p_ = p;
    return r;
  }
  static ObjectRef add_ref(T* p) noexcept { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  // A floating reference becomes ours; on an object that is not floating
  // this takes a reference like add_ref.
  static ObjectRef sink(T* p) noexcept { return adopt(p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Hands the reference to whoever gives it back later.
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  // Drops the reference held and adopts the one given.
  void reset(T* adopted = nullptr) noexcept {
    if (T* old = std::exchange(p_, adopted)) g_object_unref(old);
  }

 private:
  T* p_ = nullptr;
};

template <class T>
ObjectRef<T> adopt_ref(T* p) noexcept {
  return ObjectRef<T>::adopt(p);
}
template <class T>
ObjectRef<T> add_ref(T* p) noexcept {
  return ObjectRef<T>::add_ref(p);
}
template <class T>
ObjectRef<T> sink_ref(T* p) noexcept {
  return ObjectRef<T>::sink(p);
}

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using CharPtr = Owned<gchar, g_free>;
using ErrorPtr = Owned<GError, g_error_free>;
using BytesPtr = Owned<GBytes, g_bytes_unref>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using ListPtr = Owned<GList, g_list_free>;      // the list only, not its items
// A list that holds a reference to each of its objects (transfer full).
inline void free_object_list(GList* list) noexcept { g_list_free_full(list, g_object_unref); }
using ObjectListPtr = Owned<GList, free_object_list>;
using SListPtr = Owned<GSList, g_slist_free>;   // the list only, not its items
using StrvPtr = Owned<gchar*, g_strfreev>;
using MainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;
using SourcePtr = Owned<GSource, g_source_unref>;

// A variant of our own: a new floating one is sunk, any other gets a
// reference of its own.
inline VariantPtr sink_variant(GVariant* v) noexcept { return VariantPtr(v ? g_variant_ref_sink(v) : nullptr); }

// Fills a holder from a C out-parameter (a GError**, a gchar**): pass
// out_ptr(holder) where the function wants the address. The holder adopts the
// result when the full expression ends, after the call has returned.
template <class Holder>
class OutPtr {
 public:
  using Pointer = typename Holder::pointer;
  explicit OutPtr(Holder& holder) noexcept : holder_(holder) {}
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  ~OutPtr() { holder_.reset(raw_); }
  operator Pointer*() noexcept { return &raw_; }

 private:
  Holder& holder_;
  Pointer raw_ = nullptr;
};

template <class Holder>
OutPtr<Holder> out_ptr(Holder& holder) noexcept {
  return OutPtr<Holder>(holder);
}

}  // namespace selka::glib
