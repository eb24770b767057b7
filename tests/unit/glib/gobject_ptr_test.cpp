#include <gtest/gtest.h>

#include "glib/gobject_ptr.hpp"

namespace selka::glib {
namespace {

guint ref_count(gpointer object) { return G_OBJECT(object)->ref_count; }

// An object that reports when it is finalised.
struct Watched {
  GObject* object;
  bool finalised = false;
  explicit Watched(GType type) : object(G_OBJECT(g_object_new(type, nullptr))) {
    g_object_weak_ref(object, [](gpointer done, GObject*) { *static_cast<bool*>(done) = true; }, &finalised);
  }
};

// How each way of taking a reference counts, and what is left when the
// holder goes: a floating object made and held is gone with its holder.
TEST(ObjectRef, TakesTheReferenceItsConstructorNames) {
  enum class Take { Adopt, AddRef, Sink };
  struct Case {
    const char* name;
    GType type;
    Take take;
    guint held_count;
    bool floating_while_held;
    bool finalised_after;  // without further unref by the test
  };
  const Case cases[] = {
      {"adopt a new object", G_TYPE_OBJECT, Take::Adopt, 1, false, true},
      {"add_ref to an owned object", G_TYPE_OBJECT, Take::AddRef, 2, false, false},
      {"sink a floating object", G_TYPE_INITIALLY_UNOWNED, Take::Sink, 1, false, true},
      {"sink an owned object", G_TYPE_OBJECT, Take::Sink, 2, false, false},
      {"add_ref to a floating object", G_TYPE_INITIALLY_UNOWNED, Take::AddRef, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w(c.type);
    {
      ObjectRef<GObject> held = c.take == Take::Adopt    ? adopt_ref(w.object)
                                : c.take == Take::AddRef ? add_ref(w.object)
                                                         : sink_ref(w.object);
      EXPECT_EQ(held.get(), w.object);
      EXPECT_EQ(ref_count(w.object), c.held_count);
      EXPECT_EQ(bool(g_object_is_floating(w.object)), c.floating_while_held);
    }
    EXPECT_EQ(w.finalised, c.finalised_after);
    if (!w.finalised) {
      EXPECT_EQ(ref_count(w.object), 1u);
      if (g_object_is_floating(w.object)) g_object_ref_sink(w.object);  // the test's now
      g_object_unref(w.object);
      EXPECT_TRUE(w.finalised);
    }
  }
}

TEST(ObjectRef, CopiesShareMovesAndReleasesTransfer) {
  Watched w(G_TYPE_OBJECT);
  auto a = adopt_ref(w.object);
  {
    ObjectRef<GObject> copy = a;
    EXPECT_EQ(ref_count(w.object), 2u);
    ObjectRef<GObject> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(ref_count(w.object), 2u);
    moved = a;  // a holder of the same object: still one reference per holder
    EXPECT_EQ(ref_count(w.object), 2u);
  }
  EXPECT_EQ(ref_count(w.object), 1u);

  GObject* raw = a.release();
  EXPECT_FALSE(a);
  EXPECT_EQ(ref_count(raw), 1u);
  a.reset(raw);  // adopts again
  EXPECT_EQ(ref_count(w.object), 1u);
  a = nullptr;
  EXPECT_TRUE(w.finalised);
}

TEST(Owned, SinkVariantOwnsFloatingAndSharedVariants) {
  VariantPtr floating = sink_variant(g_variant_new_int32(7));
  EXPECT_FALSE(g_variant_is_floating(floating.get()));

  GVariant* owned = g_variant_ref_sink(g_variant_new_string("kept"));
  {
    VariantPtr second = sink_variant(owned);
    EXPECT_EQ(second.get(), owned);
  }
  // Still ours: the holder gave back only the reference it took.
  EXPECT_STREQ(g_variant_get_string(owned, nullptr), "kept");
  g_variant_unref(owned);
  EXPECT_FALSE(sink_variant(nullptr));
}

gboolean fail_with(const char* text, GError** error) {
  g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, text);
  return FALSE;
}

TEST(OutPtr, HolderAdoptsWhatTheCallReturns) {
  ErrorPtr error;
  EXPECT_FALSE(fail_with("first", out_ptr(error)));
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->message, "first");
  // A second call gets a clear out-parameter (GError refuses to overwrite one)
  // and the old error goes.
  EXPECT_FALSE(fail_with("second", out_ptr(error)));
  EXPECT_STREQ(error->message, "second");

  Watched w(G_TYPE_OBJECT);
  ObjectRef<GObject> object;
  auto hand_over = [&](GObject** out) { *out = w.object; };
  hand_over(out_ptr(object));
  EXPECT_EQ(ref_count(w.object), 1u);
  object.reset();
  EXPECT_TRUE(w.finalised);
}

}  // namespace
}  // namespace selka::glib
