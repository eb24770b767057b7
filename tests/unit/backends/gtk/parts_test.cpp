#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/menu.hpp"
#include "support/temp_home.hpp"

namespace selka::backends::gtk {
namespace {

namespace fs = std::filesystem;

// The shell's one accelerator reading, as GDK keys and modifiers.
TEST(Accelerators, ModifiersAndKeys) {
  struct Case {
    const char* text;
    guint key;
    int modifiers;
  };
  const Case good[] = {
      {"CmdOrCtrl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Cmd+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Ctrl+Shift+Q", GDK_KEY_q, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"commandorcontrol+h", GDK_KEY_h, GDK_CONTROL_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Super+Enter", GDK_KEY_Return, GDK_SUPER_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"F12", GDK_KEY_F12, 0},
  };
  for (const auto& c : good) {
    auto a = gdk_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->key, c.key) << c.text;
    EXPECT_EQ(static_cast<int>(a->modifiers), c.modifiers) << c.text;
  }
  EXPECT_EQ(gdk_accelerator("Hyper+,").error(), "invalid accelerator `Hyper+,`: unknown modifier `Hyper`");
  EXPECT_EQ(gdk_accelerator("Ctrl+").error(), "invalid accelerator `Ctrl+`: no key");
  EXPECT_EQ(gdk_accelerator("Ctrl+F99").error(), "invalid accelerator `Ctrl+F99`: unknown key `F99`");
  EXPECT_FALSE(gdk_accelerator(""));
}

// The engine's errors of a failed load, as the program tells them apart:
// only what says the address could not be reached counts as the network.
TEST(LoadFailures, TheEnginesErrorsInTheProgramsWords) {
  struct Case {
    GQuark domain;
    int code;
    shell::LoadFailureKind kind;
  };
  const Case cases[] = {
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, shell::LoadFailureKind::Network},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, shell::LoadFailureKind::Network},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, shell::LoadFailureKind::Cancelled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, shell::LoadFailureKind::Network},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, shell::LoadFailureKind::Network},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, shell::LoadFailureKind::Cancelled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, shell::LoadFailureKind::Other},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, shell::LoadFailureKind::Other},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, shell::LoadFailureKind::Policy},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, shell::LoadFailureKind::Policy},
      {WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_FAILED, shell::LoadFailureKind::Plugin},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, shell::LoadFailureKind::Other},
      {g_quark_from_static_string("some-other-error"), 1, shell::LoadFailureKind::Other},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "test");
    EXPECT_EQ(load_failure_kind(error), c.kind) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  EXPECT_EQ(load_failure_kind(nullptr), shell::LoadFailureKind::Other);
}

}  // namespace
}  // namespace selka::backends::gtk
