/*
 * Builds the updater tests' fixtures with real tools and libraries: minisign for keys and
 * signatures, openssl for a throwaway certificate authority and a loopback server certificate,
 * libarchive for gzip pax tar archives, and libsodium for Base64. Every external program goes
 * through run_tool, which turns any failure into an exception, so a broken fixture stops the test
 * instead of leaving half-made files. snapshot and listed_snapshot turn a folder into a map that
 * tests compare, and a global gtest environment sets up the process before any test.
 */
#include "support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "util/process.hpp"

namespace selka::test {

// A failure to start, an empty result and an unsuccessful exit all throw, with the joined command
// line in the message.
void run_tool(const std::vector<std::string>& argv) {
  auto r = util::spawn_process(argv, true);
  if (!r || !*r || !(*r)->success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("tool failed: " + cmd);
  }
}

std::string read_text(const fs::path& p) {
  // Binary mode returns CRLF and other bytes unchanged; the whole file is copied through its
  // buffer.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string base64(std::string_view data) {
  // The length counts a terminating NUL: 3 bytes give 4 characters plus 1, so the string is sized
  // 5 and cut to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string from_base64(std::string_view text) {
  // Decoded data is never longer than its text, so text.size() bytes always suffice. No characters
  // are ignored, so a blank or newline makes it throw. len gives the real size.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("not Base64: " + std::string(text));
  out.resize(len);
  return out;
}

MinisignKey::MinisignKey(std::string_view name) : dir_(name) {
  // -W writes the secret key without a password, so signing later needs no prompt; both files stay
  // in this key's own folder.
  run_tool({"minisign", "-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s", (dir_.path() / "key.sec").string()});
}

std::string MinisignKey::public_key_base64() const { return base64(public_key_file()); }

std::string MinisignKey::public_key_file() const { return read_text(dir_.path() / "key.pub"); }

// The first getline skips the untrusted comment; the second line is returned without its newline.
std::string MinisignKey::public_key_line() const {
  std::istringstream in(public_key_file());
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

std::string MinisignKey::sign(std::span<const std::uint8_t> data, bool legacy, std::string_view trusted_comment) const {
  // Each call reuses the same two file names, overwriting the previous data and signature; the
  // four-line signature file is read back whole.
  auto file = dir_.path() / "signed.bin";
  auto sig = dir_.path() / "signed.bin.minisig";
  write_text(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return read_text(sig);
}

const TestCertificates& TestCertificates::get() {
  // These function-local statics are built once, on the first call. dir is built first, so it is
  // destroyed after certs, whose paths point into it.
  static TempDir dir("ca");
  static const TestCertificates certs = [] {
    const auto& d = dir.path();
    write_text(d / "ca.cnf",
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Selka Updater Test CA\n"
               "[ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n");
    write_text(d / "server.cnf",
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n"
               "[ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
               "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n");
    auto p = [&](const char* name) { return (d / name).string(); };
    // A self-signed P-256 authority with an unencrypted key (-nodes), valid two days; its [ext]
    // section makes it a CA that may sign certificates.
    run_tool({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-days", "2", "-config", p("ca.cnf"), "-extensions", "ext", "-keyout", p("ca.key"), "-out",
              p("ca.pem")});
    run_tool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-config", p("server.cnf"), "-keyout", p("server.key"), "-out", p("server.csr")});
    run_tool({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
              "-set_serial", "1", "-days", "2", "-extfile", p("server.cnf"), "-extensions", "ext", "-out",
              p("server.pem")});
    TestCertificates c;
    c.ca_cert = d / "ca.pem";
    c.server_chain = d / "server.pem";
    c.server_key = d / "server.key";
    return c;
  }();
  return certs;
}

std::vector<std::uint8_t> make_archive(const std::vector<ArchiveEntry>& entries) {
  // Everything is written into one fixed buffer sized from the entries: 64 KiB plus twice each
  // content and 4096 per entry. Entries of 11 and 3 bytes give 65536 + 4118 + 4102 = 73756.
  std::size_t cap = 64 * 1024;
  for (const auto& e : entries) cap += e.content.size() * 2 + 4096;
  std::vector<std::uint8_t> buf(cap);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size includes the hole. A single sparse region at offset 0 covers the content, so
        // the rest has no data: content "abc" with hole 10 is a 13-byte file with 3 bytes stored.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size() + e.hole));
        if (e.hole) archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Hardlink:
        // A hard link is a regular-file header naming its target; no data follows, since only File
        // entries write any.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    // A warning only tells that a name is not UTF-8: it is written as bytes.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) {
      archive_entry_free(entry);
      throw std::runtime_error(archive_error_string(a));
    }
    if (e.kind == ArchiveEntry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // used holds the byte count libarchive reported through archive_write_open_memory; the buffer is
  // cut to it after close has flushed the gzip stream.
  buf.resize(used);
  return buf;
}

Tree snapshot(const fs::path& root) {
  Tree t;
  // Directory symlinks are not followed, so a link is recorded by its target text and never
  // entered; keys are paths relative to root.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) t[rel] = "l " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) t[rel] = "d";
    else t[rel] = "f " + read_text(it->path());
  }
  return t;
}

Tree listed_snapshot(const fs::path& root) {
  Tree tree = snapshot(root);
  // Every name must end in '\n'. An empty line is reported and still inserted as an empty name, so
  // the set comparison fails too; duplicate lines collapse.
  const std::string list = read_text(root / ".installed-files");
  std::set<std::string> listed;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = list.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the list of " << root << " does not end with a line break";
      break;
    }
    if (end == start) ADD_FAILURE() << "the list of " << root << " has an empty line";
    listed.insert(list.substr(start, end - start));
    start = end + 1;
  }
  std::set<std::string> present;
  // The list must also name itself, because snapshot includes .installed-files, which is erased
  // only after the comparison.
  for (const auto& [name, kind] : tree) present.insert(name);
  EXPECT_EQ(listed, present) << "the list of " << root << " names exactly what the folder holds";
  tree.erase(".installed-files");
  return tree;
}

namespace {

// Every test runs with a fresh HOME and without proxies, so nothing of the
// developer's setup takes part.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace();
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    // With no_proxy "*", curl skips any proxy for every host, including one from a variable not
    // unset above.
    setenv("no_proxy", "*", 1);
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<selka::testing::PrivateHome> home_;
};

// This namespace-scope initialiser registers the environment before main runs the tests; gtest
// owns the object from here on.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
}  // namespace selka::test
