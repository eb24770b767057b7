// Fixtures of the updater tests, all made fresh in every run by the real
// tools: minisign key pairs and signatures, a throwaway certificate
// authority with a loopback server certificate (openssl), and tar archives
// (libarchive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"

namespace selka::test {
namespace fs = std::filesystem;

using selka::testing::TempDir;

// Runs a program with an argument vector; throws when it does not succeed.
void run_tool(const std::vector<std::string>& argv);

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, std::string_view text);
std::vector<std::uint8_t> to_bytes(std::string_view text);
std::string base64(std::string_view data);
// Throws on text that is not padded Base64.
std::string from_base64(std::string_view text);

// A minisign key pair made by `minisign -G -W` in a folder of its own.
class MinisignKey {
 public:
  explicit MinisignKey(std::string_view name);
  // The configured form: Base64 of the whole public-key file.
  std::string public_key_base64() const;
  // The public-key file as minisign wrote it.
  std::string public_key_file() const;
  // The key line of the public-key file (already Base64 of the key).
  std::string public_key_line() const;
  // `minisign -S` ("ED", prehashed), or with legacy `-l` ("Ed").
  std::string sign(std::span<const std::uint8_t> data, bool legacy = false,
                   std::string_view trusted_comment = "selka test") const;

 private:
  TempDir dir_;
};

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made once per run.
struct TestCertificates {
  fs::path ca_cert;
  fs::path server_chain;
  fs::path server_key;
  static const TestCertificates& get();
};

struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = File;
  std::string content;  // file data, or the link's target
  unsigned mode = 0644;
  // A file's size past its content, held as a hole (a sparse entry).
  std::uint64_t hole = 0;
};
// A gzip-compressed pax tar archive holding exactly these entries, names as
// written (no cleaning).
std::vector<std::uint8_t> make_archive(const std::vector<ArchiveEntry>& entries);

// Every entry below root: "f <content>", "d", "l <target>".
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path& root);

// The snapshot of a program folder without its .installed-files, once the
// list is found well formed (a final newline, no empty line) and naming
// exactly the folder's entries; a failure of the running test otherwise.
Tree listed_snapshot(const fs::path& root);

}  // namespace selka::test
