/*
 * Reads the Exec value with GKeyFile, drops desktop field codes by hand, then splits the rest with
 * GLib's shell-quoting parser. Every failure is reported with ADD_FAILURE and gives an empty
 * vector.
 */
#include "support/desktop_exec.hpp"

#include <glib.h>
#include <gtest/gtest.h>

namespace selka::testing {

std::vector<std::string> exec_argv(const std::filesystem::path& file, const std::string& group, bool desktop_entry) {
  std::vector<std::string> out;
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  gchar* exec = nullptr;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error))
    exec = g_key_file_get_string(keys, group.c_str(), "Exec", &error);
  g_key_file_free(keys);
  // An invalid escape gives an error and a value both.
  if (error) {
    ADD_FAILURE() << file << " [" << group << "]: " << error->message;
    g_error_free(error);
    g_free(exec);
    return out;
  }
  std::string line;
  for (const char* p = exec; *p; ++p) {
    // A '%' and the character after it form one field code: "%%" keeps a single '%', and any other
    // pair is dropped whole, so "app %U --x" becomes "app  --x" and splits into {"app", "--x"}.
    if (desktop_entry && p[0] == '%' && p[1]) {
      if (*++p == '%') line += '%';
      continue;
    }
    line += *p;
  }
  g_free(exec);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, &error)) {
    ADD_FAILURE() << file << " [" << group << "]: " << error->message << ": " << line;
    g_error_free(error);
    return out;
  }
  for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

}  // namespace selka::testing
