// The benchmarks' command lines. A program names each option once, with
// where its value goes, and its usage line is made from those names. An
// option the program does not take, or a value that does not read whole as
// its kind, prints the fault and the usage and ends the program with
// status 2: a figure taken with a mistyped option would be a figure of
// something else.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace selka::bench {

class CommandLine {
 public:
  // "--name" alone sets `target` to `value`.
  CommandLine& flag(std::string name, bool& target, bool value = true) {
    options_.push_back({std::move(name), {}, [&target, value](std::string_view) {
                          target = value;
                          return true;
                        }});
    return *this;
  }

  // "--name=V": V read whole into `target`, a number, a text, or a list of
  // whole numbers ("1,16,64"). `shown` stands for V in the usage line.
  template <class T>
  CommandLine& value(std::string name, std::string shown, T& target) {
    options_.push_back(
        {std::move(name), std::move(shown), [&target](std::string_view text) { return read_value(text, target); }});
    return *this;
  }

  // The fault of the first argument that does not fit, or nothing.
  std::optional<std::string> read(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      const auto equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      const Option* option = nullptr;
      for (const Option& o : options_)
        if (o.name == name) option = &o;
      if (!option || option->shown.empty() != (equals == std::string_view::npos))
        return "unknown option " + std::string(arg);
      if (!option->take(equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1)))
        return "cannot read " + std::string(arg);
    }
    return std::nullopt;
  }

  // Reads the arguments, or says what is wrong and how to call the program
  // and ends it.
  void parse(int argc, char** argv) const {
    if (auto fault = read(argc, argv)) {
      std::fprintf(stderr, "%s\n%s\n", fault->c_str(), usage(argc > 0 ? argv[0] : "benchmark").c_str());
      std::exit(2);
    }
  }

  std::string usage(std::string_view program) const {
    std::string line = "usage: " + std::string(program);
    for (const Option& o : options_) line += " [" + o.name + (o.shown.empty() ? "" : "=" + o.shown) + "]";
    return line;
  }

 private:
  struct Option {
    std::string name;
    std::string shown;  // empty for a flag
    std::function<bool(std::string_view)> take;
  };

  template <class T>
  static bool read_value(std::string_view text, T& target) {
    if constexpr (std::is_same_v<T, std::string>) {
      target = std::string(text);
      return true;
    } else if constexpr (std::is_same_v<T, std::vector<int>>) {
      std::vector<int> list;
      for (std::size_t at = 0; at <= text.size();) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        if (!read_value(text.substr(at, comma - at), list.emplace_back())) return false;
        at = comma + 1;
      }
      target = std::move(list);
      return true;
    } else {
      static_assert(std::is_arithmetic_v<T>, "an option's value is a number, a text or a list of whole numbers");
      T number{};
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size()) return false;
      target = number;
      return true;
    }
  }

  std::vector<Option> options_;
};

}  // namespace selka::bench
