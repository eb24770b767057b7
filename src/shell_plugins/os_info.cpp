// The OS information service. The host name is not offered: no grant allows
// it, and nothing here reads it.
#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

namespace {

// The processor architecture the program was built for, named as the page's
// platform libraries name it.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#elif defined(__s390x__)
    "s390x";
#else
#error "unknown processor architecture"
#endif

Answer platform(Call&) { return done("linux"); }
Answer os_type(Call&) { return done("linux"); }
Answer family(Call&) { return done("unix"); }
Answer arch(Call&) { return done(kArch); }
// Executables on Linux have no file extension.
Answer exe_extension(Call&) { return done(""); }

Answer os_version(Call& c) {
  if (!c.hooks().os_version) return failed("the system version is not known");
  return done(c.hooks().os_version());
}

// The user's language tag, or null when none is set.
Answer locale(Call& c) {
  std::string tag = c.hooks().os_locale ? c.hooks().os_locale() : std::string();
  if (tag.empty()) return done();
  return done(tag);
}

constexpr Operation kOsOperations[] = {
    {"os.platform", Exec::Main, platform},
    {"os.version", Exec::Main, os_version},
    {"os.os_type", Exec::Main, os_type},
    {"os.family", Exec::Main, family},
    {"os.arch", Exec::Main, arch},
    {"os.exe_extension", Exec::Main, exe_extension},
    {"os.locale", Exec::Main, locale},
};

}  // namespace

std::span<const Operation> os_operations() { return kOsOperations; }

}  // namespace selka::shell_plugins
