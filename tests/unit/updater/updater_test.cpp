/*
 * End-to-end tests of the updater against a local HTTPS server that uses the run's test
 * certificate authority, with signatures from the real minisign tool. Each test publishes a
 * manifest and an archive on the server and obtains an Updater for a fake installation in a
 * temporary folder. It then drives check, download, verify and install in the order the program
 * uses them. Failures must come back as error text, and a failed install must leave the old
 * installation exactly as its snapshot. Separate tests cover sockets inherited during a transfer
 * and restart_process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "https_server.hpp"
#include "updater/updater.hpp"
#include "support.hpp"
#include "support/patience.hpp"

namespace selka::updater {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::Stall;
using E = test::ArchiveEntry;

// The version the updater takes as running; published versions are compared with it by precedence.
constexpr std::string_view kRunning = "2.0.16";

std::string manifest_json(std::string_view version, std::string_view url, std::string_view signature) {
  return nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
}

std::string as_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// One signing key for the whole run, another to sign with the wrong one.
class UpdaterTest : public ::testing::Test {
 protected:
  // Each pair runs minisign, so both are made once per suite; other_key_ only supplies a foreign
  // public key.
  static void SetUpTestSuite() {
    key_ = new test::MinisignKey("signer");
    other_key_ = new test::MinisignKey("stranger");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // A minimal old installation: the program, one extra file, and a list naming all three entries
  // including itself, so install accepts the folder. old_tree_ is the snapshot that failed updates
  // are compared against; one test calls SetUp again by hand to reset between cases.
  void SetUp() override {
    fs::create_directories(root_);
    test::write_text(root_ / "selka", "old program");
    test::write_text(root_ / "old.txt", "old");
    test::write_text(root_ / ".installed-files", "selka\nold.txt\n.installed-files\n");
    old_tree_ = test::snapshot(root_);
  }

  // Transfers here take real time. The limits of a transfer that should
  // succeed only bound a hang: a loaded machine running an unoptimised
  // sanitizer build must never reach them. The tests of a stall take short
  // ones instead: curl averages the speed over the last few seconds, and a
  // high floor lets a stall count as one within the one second.
  enum class Limits { Generous, ForAStall };
  UpdaterOptions options(Limits limits = Limits::Generous) const {
    UpdaterOptions o;
    if (limits == Limits::ForAStall) {
      o.connect_timeout = std::chrono::milliseconds(500);
      o.low_speed_bytes = 64 * 1024;
      o.low_speed_time = std::chrono::seconds(1);
    } else {
      o.connect_timeout = selka::testing::kPatience;
      o.low_speed_bytes = 1;
      o.low_speed_time = selka::testing::kPatience;
    }
    // These caps are the 4096 and 262144 bytes that the error texts below quote. test_ca_file is
    // how the test authority becomes trusted, and executable puts the installation root at root_.
    o.max_manifest_bytes = 4096;
    o.max_archive_bytes = 256 * 1024;
    o.test_ca_file = test::TestCertificates::get().ca_cert;
    o.executable = root_ / "selka";
    return o;
  }

  // An unset key means the signer's configured form; the endpoint is always the server's
  // /latest.json.
  Result<Updater> obtain(std::optional<std::string> key = std::nullopt, Limits limits = Limits::Generous) {
    return Updater::obtain(server_.url("/latest.json"), key ? *key : key_->public_key_base64(), kRunning,
                           options(limits));
  }

  // Publishes an archive and its manifest.
  void publish(std::string_view version, const std::vector<std::uint8_t>& archive, const std::string& signature) {
    // The manifest names the archive on the same server; republishing serves the new manifest and
    // archive at the same two paths.
    server_.serve("/latest.json", {.body = manifest_json(version, server_.url("/selka.tar.gz"), signature)});
    server_.serve("/selka.tar.gz", {.body = as_text(archive)});
  }

  // Publishes archive_ as 3.0.0 and finds it.
  std::optional<std::pair<Updater, UpdateDescriptor>> found_update(Limits limits = Limits::Generous) {
    publish("3.0.0", archive_, key_->sign(archive_));
    auto updater = obtain(std::nullopt, limits);
    // Any failure, including finding no newer version, gives nullopt, so callers only assert that
    // a value is present.
    if (!updater) return std::nullopt;
    auto update = updater->check();
    if (!update || !*update) return std::nullopt;
    return std::pair{std::move(*updater), std::move(**update)};
  }

  // What the program does for an update: check, download, install. Answers
  // the first error, or "installed" / "no update".
  std::string update_once(std::optional<std::string> key = std::nullopt) {
    auto updater = obtain(std::move(key));
    if (!updater) return updater.error();
    auto update = updater->check();
    if (!update) return update.error();
    if (!*update) return "no update";
    auto archive = updater->download(**update);
    if (!archive) return archive.error();
    auto installed = updater->install(**update, *archive);
    if (!installed) return installed.error();
    return "installed";
  }

  static inline test::MinisignKey* key_ = nullptr;
  static inline test::MinisignKey* other_key_ = nullptr;
  // Members are built in declaration order, and root_ needs prefix_ before it. root_ is a
  // subfolder, so an entry like "../escape" would land in prefix_, where a test looks for it.
  test::HttpsServer server_{test::TestCertificates::get().server_chain, test::TestCertificates::get().server_key};
  test::TempDir prefix_{"updater"};
  fs::path root_ = prefix_.path() / "app";
  test::Tree old_tree_;
  // new_tree_ has no .installed-files entry, because listed_snapshot removes it once the list is
  // checked.
  const std::vector<std::uint8_t> archive_ =
      test::make_archive({{"selka", E::File, "new program", 0755}, {"new.txt", E::File, "new"}});
  const test::Tree new_tree_ = {{"selka", "f new program"}, {"new.txt", "f new"}};
};

TEST_F(UpdaterTest, ObtainingNeedsAUsableKeyAnHttpsEndpointAndAVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string endpoint;
    std::string version;
    std::string error;  // empty: obtained
  };
  const std::string good = key_->public_key_base64();
  const std::string https = "https://downloads.selka.example/downloads/latest.json";
  // Missing, empty and placeholder keys get their own messages apart from the parser's. A key cut
  // by one character fails as Base64 because its length is no longer a multiple of four.
  const Case cases[] = {
      {"the configured key", good, https, "2.0.16", ""},
      {"the key line alone", key_->public_key_line(), https, "2.0.16", ""},
      {"a missing key", std::nullopt, https, "2.0.16", "the updater public key is not configured"},
      {"an empty key", "", https, "2.0.16", "the updater public key is empty"},
      {"the placeholder", "REPLACE_WITH_RELEASE_MINISIGN_PUBLIC_KEY", https, "2.0.16",
       "the updater public key is a placeholder"},
      {"a key that is not Base64", "%%%%", https, "2.0.16", "invalid public key: not valid Base64"},
      {"a key with one character cut", good.substr(1), https, "2.0.16", "invalid public key: not valid Base64"},
      {"an http endpoint", good, "http://downloads.selka.example/latest.json", "2.0.16",
       "the update endpoint \"http://downloads.selka.example/latest.json\" is not an https URL"},
      {"a relative endpoint", good, "/downloads/latest.json", "2.0.16",
       "the update endpoint \"/downloads/latest.json\" is not an https URL"},
      {"a running version that is not SemVer", good, https, "2.0",
       "the running version \"2.0\" is not a Semantic Versioning version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Updater::obtain(c.endpoint, c.key, c.version, options());
    if (c.error.empty()) {
      ASSERT_TRUE(u) << u.error();
      // root_ is the folder of options().executable.
      EXPECT_EQ(u->installation_root(), root_);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error(), c.error);
    }
  }
  // A key is a placeholder only when it starts with the whole prefix "REPLACE_".
  EXPECT_FALSE(is_usable_updater_key("REPLACE_"));
  EXPECT_TRUE(is_usable_updater_key("REPLACE"));  // shorter than the prefix
}

TEST_F(UpdaterTest, ChecksThePublishedVersionByPrecedence) {
  const std::string sig = key_->sign(archive_);
  struct Case {
    const char* published;
    bool newer;
  };
  // Only strictly higher precedence is an update. The running version with build metadata and its
  // own pre-release are not updates, while 2.1.0-rc.1 is.
  const Case cases[] = {
      {"2.0.17", true},     {"2.1.0-rc.1", true}, {"10.0.0", true},  {"2.0.16", false},
      {"2.0.16+b7", false}, {"2.0.16-rc.9", false}, {"2.0.9", false}, {"1.99.99", false},
  };
  // One updater checks again after each republish, so each check reads the current manifest.
  auto updater = obtain();
  ASSERT_TRUE(updater) << updater.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    publish(c.published, archive_, sig);
    auto update = updater->check();
    ASSERT_TRUE(update) << update.error();
    ASSERT_EQ(update->has_value(), c.newer);
    if (c.newer) {
      EXPECT_EQ((*update)->version, c.published);
      EXPECT_EQ((*update)->current_version, kRunning);
      EXPECT_EQ((*update)->archive_url, server_.url("/selka.tar.gz"));
      EXPECT_EQ((*update)->signature, sig);
    }
  }
}

TEST_F(UpdaterTest, RefusesManifestsThatAreNotOurs) {
  const std::string sig = key_->sign(archive_);
  const std::string archive_url = server_.url("/selka.tar.gz");
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Only the start of each error is fixed; the JSON parser's own message follows "invalid update
  // manifest: " unchecked.
  const Case cases[] = {
      {"not JSON", "<html>", "invalid update manifest: "},
      {"no url", nlohmann::json{{"version", "3.0.0"}, {"signature", sig}}.dump(),
       "invalid update manifest: missing field `url`"},
      {"a version with a v", manifest_json("v3.0.0", archive_url, sig),
       "invalid update manifest: version \"v3.0.0\" is not a Semantic Versioning version"},
      {"an archive over http", manifest_json("3.0.0", "http://127.0.0.1/selka.tar.gz", sig),
       "invalid update manifest: archive URL \"http://127.0.0.1/selka.tar.gz\" is not an https URL"},
      {"a signature that is no minisig", manifest_json("3.0.0", archive_url, "signed, honestly"),
       "invalid update manifest: invalid signature: expected four lines"},
  };
  auto updater = obtain();
  ASSERT_TRUE(updater);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/latest.json", {.body = c.body});
    auto update = updater->check();
    ASSERT_FALSE(update);
    EXPECT_TRUE(update.error().starts_with(c.error)) << update.error();
  }
}

TEST_F(UpdaterTest, NetworkFailuresEndWithAnErrorInsteadOfHanging) {
  const std::string big(8000, 'x');  // over the 4096-byte manifest cap
  struct Case {
    const char* name;
    CannedResponse response;
    std::string error;
    std::size_t requests;  // what the server saw
  };
  const Case cases[] = {
      {"404", {.status = 404, .body = "gone"}, "update manifest request failed: HTTP status 404", 1},
      {"a redirect to http",
       {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/latest.json"}}},
       "update manifest request failed: Protocol \"http\" not supported", 1},
      {"an announced oversize body", {.body = big}, "update manifest request failed: response larger than 4096 bytes", 1},
      {"an unannounced oversize body", {.body = big, .announce_length = false},
       "update manifest request failed: response larger than 4096 bytes", 1},
      {"a server that never answers", {.stall = Stall::BeforeResponse},
       "update manifest request failed: Operation too slow.", 1},
      {"a server that stops mid-body", {.body = std::string(3000, 'x'), .stall = Stall::MidBody},
       "update manifest request failed: Operation too slow.", 1},
  };
  auto updater = obtain();
  auto stalling = obtain(std::nullopt, Limits::ForAStall);
  ASSERT_TRUE(updater && stalling);
  // requests() holds every request this test has made, so seen keeps the expected total across
  // cases.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/latest.json", c.response);
    // Only stalling responses use the short limits; the other cases must fail for their own reason
    // under the generous ones.
    auto update = (c.response.stall == Stall::None ? updater : stalling)->check();
    ASSERT_FALSE(update);
    EXPECT_TRUE(update.error().starts_with(c.error)) << update.error();
    seen += c.requests;
    EXPECT_EQ(server_.requests().size(), seen) << "a redirect to http is not followed";
  }
}

TEST_F(UpdaterTest, AStalledHandshakeEndsWithAnError) {
  // "*" answers on any path. The server stalls before the TLS handshake, so only the short connect
  // timeout can end the check.
  server_.serve("*", {.stall = Stall::BeforeHandshake});
  auto updater = obtain(std::nullopt, Limits::ForAStall);
  ASSERT_TRUE(updater);
  auto update = updater->check();
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().starts_with("update manifest request failed: SSL connection timeout")) << update.error();
}

TEST_F(UpdaterTest, FollowsRedirectsThatStayOnHttps) {
  publish("3.0.0", archive_, key_->sign(archive_));
  // /moved.json redirects to an https URL on the same server, so check must follow it to find
  // 3.0.0.
  server_.serve("/moved.json", {.status = 302, .headers = {{"Location", server_.url("/latest.json")}}});
  auto updater = Updater::obtain(server_.url("/moved.json"), key_->public_key_base64(), kRunning, options());
  ASSERT_TRUE(updater);
  auto update = updater->check();
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "3.0.0");
}

TEST_F(UpdaterTest, TrustsTheTestAuthorityOnlyWhenCodeSaysSo) {
  publish("3.0.0", archive_, key_->sign(archive_));
  // The variables that TLS libraries and curl's tool read must not make the
  // updater trust a certificate authority.
  const std::string ca = test::TestCertificates::get().ca_cert.string();
  // The variables are set before obtain so they are seen at any point. They are unset before the
  // assertions, which could end the test early and leave them set for later tests.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  auto o = options();
  // Without test_ca_file, the server's certificate could only be trusted through the variables
  // above.
  o.test_ca_file.reset();
  auto updater = Updater::obtain(server_.url("/latest.json"), key_->public_key_base64(), kRunning, o);
  ASSERT_TRUE(updater);
  auto update = updater->check();
  unsetenv("SSL_CERT_FILE");
  unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().starts_with("update manifest request failed: SSL certificate problem")) << update.error();
}

TEST_F(UpdaterTest, DownloadsTheArchiveWholeWithProgress) {
  auto found = found_update();
  ASSERT_TRUE(found);
  auto& [updater, update] = *found;

  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  // The progress callback receives each chunk's size and the total when known; the finished
  // callback must run exactly once.
  auto archive = updater.download(
      update,
      [&](std::size_t chunk, std::optional<std::uint64_t> t) {
        received += chunk;
        total = t;
      },
      [&] { ++finished; });
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(std::vector<std::uint8_t>(archive->bytes().begin(), archive->bytes().end()), archive_);
  EXPECT_EQ(received, archive_.size());
  EXPECT_EQ(total, archive_.size());
  EXPECT_EQ(finished, 1);

  struct Case {
    const char* name;
    CannedResponse response;
    std::string error;
  };
  // 300 KiB is over the 262144-byte archive cap from options().
  const Case failures[] = {
      {"404", {.status = 404}, "update download failed: HTTP status 404"},
      {"oversize", {.body = std::string(300 * 1024, 'a')}, "update download failed: response larger than 262144 bytes"},
      {"a stalled transfer", {.body = as_text(archive_), .stall = Stall::MidBody},
       "update download failed: Operation too slow."},
  };
  // found_update republishes the manifest; each case below replaces only what the archive path
  // serves.
  auto stalling = found_update(Limits::ForAStall);
  ASSERT_TRUE(stalling);
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    server_.serve("/selka.tar.gz", c.response);
    // Both operands are lvalues of the same pair type, so the binding refers to the chosen pair
    // without a copy.
    auto& [by, of] = c.response.stall == Stall::None ? *found : *stalling;
    auto failed = by.download(of);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
  }
}

// Sockets of this process that a program started now would inherit (the
// web engine starts its processes that way), leaving out the test server's
// own: they listen and answer on its port.
std::set<std::string> inheritable_sockets(std::uint16_t server_port) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFD);
    // Entries marked close-on-exec or not sockets are skipped. The server's sockets are bound
    // locally to its port, while the client's end has a different local port. Each kept socket is
    // recorded as its descriptor number and link text.
    if (flags < 0 || (flags & FD_CLOEXEC) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == server_port)
      continue;
    std::error_code ec;
    out.insert(std::to_string(fd) + " " + fs::read_symlink(entry.path(), ec).string());
  }
  return out;
}

TEST_F(UpdaterTest, TheTransfersSocketsAreClosedOnExec) {
  auto found = found_update();
  ASSERT_TRUE(found);
  auto& [updater, update] = *found;
  const std::string origin = server_.url("");
  // The origin ends in its port: one ending ":43817" gives 43817.
  const auto server_port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const auto before = inheritable_sockets(server_port);
  std::set<std::string> during;
  // The callback runs while the transfer's socket is open, so new sockets without close-on-exec
  // are collected there.
  auto archive = updater.download(update, [&](std::size_t, std::optional<std::uint64_t>) {
    for (auto& socket : inheritable_sockets(server_port))
      if (!before.count(socket)) during.insert(socket);
  });
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(during, std::set<std::string>()) << "sockets of the transfer that a started program would keep";
}

// Signatures made by the real minisign tool; every bad one ends before the
// installation is touched.
TEST_F(UpdaterTest, InstallsOnlyArchivesWhoseSignatureHolds) {
  // Replaces one line of the four-line signature and rejoins with '\n'; lines.at throws if that
  // line does not exist.
  auto edit_line = [](std::string sig, std::size_t line, const std::function<void(std::string&)>& edit) {
    std::vector<std::string> lines;
    std::istringstream in(sig);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    edit(lines.at(line));
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  // The signature line with another key id (the Base64 decoded, edited, encoded).
  auto other_key_id = [](std::string& line) {
    auto raw = test::from_base64(line);
    // Byte 2 is the first after the two-byte algorithm name, and so the first byte of the key id.
    raw[2] ^= 0x01;
    line = test::base64(raw);
  };
  // The other key's public key under the signer's key id: the check reaches
  // the signature itself.
  auto stranger_with_signers_id = [&] {
    auto mine = test::from_base64(key_->public_key_line());
    auto theirs = test::from_base64(other_key_->public_key_line());
    // Bytes 0 to 9 are the algorithm and key id, and the rest is the key. The result pairs the
    // signer's id with the stranger's key, so the id check passes and the signature check fails.
    return test::base64("untrusted comment: forged\n" + test::base64(mine.substr(0, 10) + theirs.substr(10)) + "\n");
  };

  struct Case {
    const char* name;
    bool legacy = false;
    std::function<void(std::string& sig, std::vector<std::uint8_t>& archive, std::string& key)> tamper;
    std::string outcome;  // "installed" or the start of the error
  };
  // The edited-comment case flips bit 0x20 of the final 'z' of the trusted comment. The data
  // signature still holds, so only the global signature, which covers the trusted comment, fails.
  const Case cases[] = {
      {"a good \"ED\" signature", false, {}, "installed"},
      {"a good \"Ed\" signature", true, {}, "installed"},
      {"a flipped archive byte (ED)", false, [](auto&, auto& a, auto&) { a[a.size() / 2] ^= 0x01; },
       "update signature check failed: signature verification failed"},
      {"a flipped archive byte (Ed)", true, [](auto&, auto& a, auto&) { a[a.size() / 2] ^= 0x01; },
       "update signature check failed: signature verification failed"},
      {"another key", false, [&](auto&, auto&, auto& k) { k = other_key_->public_key_base64(); },
       "update signature check failed: signature key id "},
      {"another key under the signer's key id", false, [&](auto&, auto&, auto& k) { k = stranger_with_signers_id(); },
       "update signature check failed: signature verification failed"},
      {"a key id mismatch", false, [&](auto& s, auto&, auto&) { s = edit_line(s, 1, other_key_id); },
       "update signature check failed: signature key id "},
      {"an edited trusted comment", false,
       [&](auto& s, auto&, auto&) { s = edit_line(s, 2, [](std::string& l) { l.back() ^= 0x20; }); },
       "update signature check failed: trusted comment signature verification failed"},
      {"bad Base64 in the signature", false,
       [&](auto& s, auto&, auto&) { s = edit_line(s, 1, [](std::string& l) { l[5] = '!'; }); },
       "invalid update manifest: invalid signature: the signature line is not valid Base64"},
      {"bad Base64 in the global signature", false,
       [&](auto& s, auto&, auto&) { s = edit_line(s, 3, [](std::string& l) { l.insert(0, "*"); }); },
       "invalid update manifest: invalid signature: the global signature is not valid Base64"},
      {"bad Base64 in the public key", false, [&](auto&, auto&, auto& k) { k.insert(10, "#"); },
       "invalid public key: not valid Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh old installation for every case.
    fs::remove_all(root_);
    // Calling SetUp again takes old_tree_ afresh for this case's folder.
    SetUp();
    auto archive = archive_;
    std::string sig = key_->sign(archive, c.legacy, "timestamp:1700000000\tfile:selka.tar.gz");
    std::string key = key_->public_key_base64();
    // Tampering changes the signature, the archive or the key the updater is obtained with, all
    // before publishing.
    if (c.tamper) c.tamper(sig, archive, key);
    publish("3.0.0", archive, sig);
    auto outcome = update_once(key);
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    // A success must leave exactly the new files with a correct list; a failure must leave the old
    // folder unchanged byte for byte.
    if (c.outcome == "installed") EXPECT_EQ(test::listed_snapshot(root_), new_tree_);
    else EXPECT_EQ(test::snapshot(root_), old_tree_);
  }
}

TEST_F(UpdaterTest, AnArchiveLeadingOutsideLeavesTheInstallationAlone) {
  // root_ is prefix_/app, so "../escape" would be written to prefix_/escape, which the last line
  // checks.
  auto evil = test::make_archive({{"selka", E::File, "new program", 0755}, {"../escape", E::File, "x"}});
  publish("3.0.0", evil, key_->sign(evil));
  // The first entry is harmless, yet the folder must still match the old snapshot afterwards.
  EXPECT_EQ(update_once(), "update installation failed: entry \"../escape\" leads outside the installation");
  EXPECT_EQ(test::snapshot(root_), old_tree_);
  EXPECT_FALSE(fs::exists(prefix_.path() / "escape"));
}

TEST_F(UpdaterTest, InstallRefusesAFolderThatIsNotTheProgramsOwn) {
  // A file not named in .installed-files makes the folder not the program's own; the folder, this
  // file included, must stay unchanged.
  test::write_text(root_ / "notes.txt", "the user's");
  const auto before = test::snapshot(root_);
  publish("3.0.0", archive_, key_->sign(archive_));
  EXPECT_EQ(update_once(), "update installation failed: the folder " + root_.string() +
                               " is not the program's own: \"notes.txt\" is not in its .installed-files");
  EXPECT_EQ(test::snapshot(root_), before);
}

TEST_F(UpdaterTest, InstallBoundsWhatTheArchiveUnpacksTo) {
  // Three files of 11, 3 and 4 bytes unpack to 18 bytes in three entries, over the bounds of 12
  // bytes and 2 entries set below.
  const auto archive = test::make_archive(
      {{"selka", E::File, "new program", 0755}, {"new.txt", E::File, "new"}, {"more.txt", E::File, "more"}});
  const std::string signature = key_->sign(archive);
  struct Case {
    const char* name;
    std::function<void(UpdaterOptions&)> bound;
    std::string error;
  };
  const Case cases[] = {
      {"bytes", [](UpdaterOptions& o) { o.max_unpacked_bytes = 12; },
       "update installation failed: the archive unpacks to more than 12 bytes"},
      {"entries", [](UpdaterOptions& o) { o.max_archive_entries = 2; },
       "update installation failed: the archive holds more than 2 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    c.bound(o);
    auto updater = Updater::obtain(server_.url("/latest.json"), key_->public_key_base64(), kRunning, o);
    ASSERT_TRUE(updater) << updater.error();
    // verify is called directly and the descriptor is built by hand with the same signature, so
    // only the unpack bounds can make install fail.
    auto verified = updater->verify(archive, signature);
    ASSERT_TRUE(verified) << verified.error();
    const UpdateDescriptor update{"3.0.0", std::string(kRunning), server_.url("/selka.tar.gz"), signature};
    auto result = updater->install(update, *verified);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(test::snapshot(root_), old_tree_);
  }
}

TEST_F(UpdaterTest, InstallRefusesBytesVerifiedForAnotherUpdate) {
  auto found = found_update();
  ASSERT_TRUE(found);
  auto& [updater, update] = *found;
  auto other = test::make_archive({{"selka", E::File, "other program", 0755}});
  // These bytes are correctly signed, but with another signature than the found update's, and
  // install must see that they do not belong together.
  auto verified_other = updater.verify(other, key_->sign(other));
  ASSERT_TRUE(verified_other);
  auto result = updater.install(update, *verified_other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "update installation failed: the archive was verified for another update");
  EXPECT_EQ(test::snapshot(root_), old_tree_);
}

TEST(RestartProcess, ReplacesTheProcessAndClosesInheritedDescriptors) {
  // The child execs a shell that exits 1 if descriptor 9 is open and 42 if not. _exit(3) runs only
  // if restart_process returns, and _exit skips the test framework's exit handlers.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // A descriptor opened without close-on-exec must not reach the new start.
    int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 9);
    restart_process("/bin/sh", {"sh", "-c", "[ -e /proc/self/fd/9 ] && exit 1; exit 42"});
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);

  // On failure restart_process returns a message naming the path it tried.
  EXPECT_TRUE(restart_process("/nonexistent/selka", {"selka"}).starts_with("could not restart /nonexistent/selka: "));
}

}  // namespace
}  // namespace selka::updater
