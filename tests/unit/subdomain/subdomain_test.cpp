// The stored company host: the normalising rules with their messages, the
// file's reading, fall-backs and atomic writing.
#include "subdomain/subdomain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "selka_build_config.hpp"
#include "support/temp_home.hpp"

namespace selka::subdomain {
namespace {


// Every expected host is built from the base domain of the build config, so the cases hold
// whatever domain the build sets.
const std::string B(BASE_DOMAIN);

// When ok is true, expected is the normalised host; otherwise it is the exact error message.
struct NormalizeCase {
  std::string input;
  std::string expected;
  bool ok;
};

// The label in the message is taken after lower-casing, so "ACMÉ" is reported as "acmé".
std::string invalid(const std::string& label) { return label + " is not a valid subdomain name."; }

TEST(SubdomainNormalize, EveryStepAndMessage) {
  const std::string empty(kEmptyMessage), port(kPortMessage);
  // 63 characters is the longest label accepted; l64 is one over and is refused.
  const std::string l63(63, 'a'), l64(64, 'b');
  const NormalizeCase cases[] = {
      // Accepted.
      {"  HTTPS://Acme." + B + "/login?x=1 \t", "acme." + B, true},
      {"acme", "acme." + B, true},
      {"sales.acme." + B, "sales.acme." + B, true},
      {"ACME", "acme." + B, true},
      {"http://acme/", "acme." + B, true},
      {"acme." + B + ".", "acme." + B, true},
      {B, B, true},
      {"." + B, B, true},
      {B + "..", B, true},
      {"https://" + B, B, true},
      {"HTTP://" + B + "/x", B, true},
      {"\xE3\x80\x80" "acme\xC2\xA0", "acme." + B, true},           // ideographic space, NBSP
      {"\xE2\x80\xA8" "Acme\xE2\x80\x83\n", "acme." + B, true},       // line separator, em space
      {l63, l63 + "." + B, true},
      {"a-b", "a-b." + B, true},
      {"x1.a-b." + B, "x1.a-b." + B, true},
      // Step 6: nothing left.
      {"", empty, false},
      {"   ", empty, false},
      {"/acme", empty, false},
      {"https://", empty, false},
      {"...", empty, false},
      {"https://./x", empty, false},
      // Step 7: a colon anywhere.
      {"acme:8443", port, false},
      {"acme." + B + ":443", port, false},
      {"ftp://acme", port, false},
      {"https://http://acme", port, false},  // only one prefix goes
      // Step 10: a dotted name outside the base domain.
      {"acme.example", "acme.example is not a ." + B + " address.", false},
      {"sales.acme", "sales.acme is not a ." + B + " address.", false},  // a dotted name needs the domain
      {"https://Acme.Example/x", "acme.example is not a ." + B + " address.", false},
      {"x" + B, "x" + B + " is not a ." + B + " address.", false},
      // Step 12: labels, left to right.
      {"-acme", invalid("-acme"), false},
      {"acme-", invalid("acme-"), false},
      {"ac_me", invalid("ac_me"), false},
      {"ac me", invalid("ac me"), false},
      {"ACM\xC3\x89", invalid("acm\xC3\xA9"), false},  // lower-cased first, then refused
      {l64, invalid(l64), false},
      {"a..b." + B, invalid(""), false},
      {"ok.-bad.-worse." + B, invalid("-bad"), false},
      {"a" + std::string(64, 'x') + "." + l63 + "." + B, invalid("a" + std::string(64, 'x')), false},
      // Without the domain a dotted name stops at step 10, before its labels
      // are looked at.
      {"a..b", "a..b is not a ." + B + " address.", false},
  };
  // The ASSERTs stop the test at the first case whose success or failure is wrong, so the streamed
  // r.error() or *r is only read on the side that holds a value.
  for (const auto& c : cases) {
    auto r = normalize(c.input);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << "'" << c.input << "': " << r.error();
      EXPECT_EQ(*r, c.expected) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << "'" << c.input << "' gave " << *r;
      EXPECT_EQ(r.error(), c.expected) << c.input;
    }
  }
  // This pins the message for an empty label, as produced by "a..b.B", to one starting with a
  // space.
  EXPECT_EQ(invalid(""), " is not a valid subdomain name.");
}

class SubdomainFiles : public selka::testing::TempHome {};

// When XDG_DATA_HOME is unset, the path falls back to the program's folder under
// HOME/.local/share; with HOME unset too, no path is given.
TEST_F(SubdomainFiles, DataFileIsInTheApplicationDataFolder) {
  EXPECT_EQ(data_file("subdomain.json"), subdomain_file());
  EXPECT_EQ(data_file("spotlight-index.json"), data_dir() / "spotlight-index.json");
  // data_file only computes paths and never creates folders.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));  // nothing is created
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(data_file("subdomain.json"), root_ / "home" / ".local" / "share" / "com.drennet.selka" / "subdomain.json");
  ::unsetenv("HOME");
  EXPECT_EQ(data_file("subdomain.json"), std::nullopt);
}

// Only a JSON object with one string "host", or an array holding exactly one string, is read; the
// text must then normalise. Every other content, including a bare string, a repeated key or
// trailing text, gives the base domain.
TEST_F(SubdomainFiles, CurrentHostReadsAndNormalisesOrFallsBack) {
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, B},
      {R"({"host": "acme.)" + B + R"("})", "acme." + B},
      {R"({"host":"ACME"})", "acme." + B},                 // normalised on every read
      {R"({"other":1,"host":" https://Sales.Acme.)" + B + R"( "})", "sales.acme." + B},
      {R"(["acme"])", "acme." + B},                        // the array form
      {R"(["acme", "x"])", B},
      {R"([])", B},
      {R"({"host":5})", B},
      {R"({"host":null})", B},
      {R"({})", B},
      {R"({"host":"a","host":"b"})", B},                   // a repeated host
      {R"({"host":"bad_host"})", B},
      {R"({"host":"acme.example"})", B},
      {"{\"host\":\"ac\xFF\"}", B},                        // invalid UTF-8
      {R"({"host":"acme"} trailing)", B},
      {"", B},
      {"\"acme\"", B},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty data folder, so a file from the previous case cannot decide
    // its result.
    std::filesystem::remove_all(data_dir());
    if (c.file) write_subdomain_file(*c.file);
    EXPECT_EQ(current_host(), c.expected) << (c.file ? *c.file : "(no file)");
  }
}

// Once both variables are unset, the file written earlier can no longer be located, so the base
// domain is returned.
TEST_F(SubdomainFiles, CurrentHostFallsBackWithoutHomeOrReadableFile) {
  write_subdomain_file(R"({"host":"acme"})");
  EXPECT_EQ(current_host(), "acme." + B);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(current_host(), B);
}

// A folder at the file's path cannot be read as the file, so it is treated like a missing file.
TEST_F(SubdomainFiles, CurrentHostOfAFolderIsTheBaseDomain) {
  std::filesystem::create_directories(subdomain_file());
  EXPECT_EQ(current_host(), B);
}

// The expected bytes use a two-space indent and no trailing newline.
TEST_F(SubdomainFiles, SaveWritesTheExactThreeLinesAndCreatesFolders) {
  ASSERT_TRUE(save("acme." + B).has_value());
  EXPECT_EQ(read_subdomain_file(), "{\n  \"host\": \"acme." + B + "\"\n}");
  EXPECT_EQ(current_host(), "acme." + B);
  ASSERT_TRUE(save(B).has_value());  // replaced whole
  EXPECT_EQ(read_subdomain_file(), "{\n  \"host\": \"" + B + "\"\n}");
  // No temporary file is left beside it.
  int files = 0;
  // Counting every entry in the folder shows that the write leaves only subdomain.json, with no
  // temporary file beside it.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(SubdomainFiles, SaveFailures) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(save("acme." + B).error(), "No home directory");
}

// The error is the system text followed by the errno; 21 is the error for a directory. The folder
// is left in place.
TEST_F(SubdomainFiles, SaveFailsWithTheSystemTextAndKeepsTheOldFile) {
  std::filesystem::create_directories(subdomain_file());  // the file is a folder
  auto r = save("acme." + B);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(subdomain_file()));

  // Replacing root_/"data" with a plain file means the folders beneath it cannot be created. Only
  // the "(os error " form is checked, not its number.
  std::filesystem::remove_all(root_ / "data");
  std::filesystem::create_directories(root_);
  { std::ofstream(root_ / "data") << "not a folder"; }  // an ancestor is a file
  r = save("acme." + B);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

}  // namespace
}  // namespace selka::subdomain
