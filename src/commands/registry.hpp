// The page-command registry: one descriptor per command (name, ordered
// parameters, mode, body). Feature modules describe their commands with
// make_command; the program's table (app/command_table.cpp) lists them all.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "shell/arguments.hpp"
#include "shell/shell.hpp"

namespace selka::commands {

// Where a command's body runs. The page sees the same answer from each;
// only the thread it comes from differs.
enum class Mode {
  Sync,   // on the calling thread, answered before dispatch returns
  Async,  // in a task on the runtime's workers: short work only
  // On the blocking pool, for bodies that wait for the user, a device or
  // the system: however long they wait, no worker is held.
  Blocking,
};

// What a parameter is, as shown in the descriptor table.
struct ParamInfo {
  std::string key;   // empty for the handle and registry objects
  std::string type;  // "text", "bool", "u16", "u64", "any", "list<text>", "list<Rec>", "Rec", "handle", "state<Name>"
  bool optional = false;
};

struct CommandDescriptor {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::vector<ParamInfo> params;
  // Decodes the call's arguments in declared order and runs the body.
  std::function<Result<json::Value>(const shell::CommandCall&)> invoke;
};

// ---- parameter kinds ----------------------------------------------------------

template <class T>
struct Arg {
  using value_type = T;
  std::string_view key;
};
struct Handle {};
template <class T>
struct State {
  using value_type = T;
  std::string_view type_name;
};

namespace detail {

template <class T>
struct TypeName {
  static std::string get() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, json::Value>) return "any";
    else if constexpr (json::IsRecord<T>) return std::string(json::RecordSpec<T>::name);
    else return "?";
  }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string get() { return TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "list<" + TypeName<T>::get() + ">"; }
};

template <class P>
ParamInfo info(const P& p) {
  if constexpr (std::is_same_v<P, Handle>) {
    return {"", "handle", false};
  } else if constexpr (requires { p.type_name; }) {
    return {"", "state<" + std::string(p.type_name) + ">", false};
  } else {
    using T = typename std::remove_cvref_t<decltype(p)>::value_type;
    return {std::string(p.key), TypeName<T>::get(), json::is_optional<T>::value};
  }
}

template <class P>
auto decode_param(const shell::CommandCall& call, const P& p) {
  if constexpr (std::is_same_v<P, Handle>) {
    return Result<shell::ShellHandle>(call.handle());
  } else if constexpr (requires { p.type_name; }) {
    using T = typename P::value_type;
    auto obj = call.handle().state().template try_get<T>();
    if (!obj)
      return Result<std::shared_ptr<T>>(std::unexpected(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.put()` before using this command",
          p.type_name, call.command)));
    return Result<std::shared_ptr<T>>(std::move(obj));
  } else {
    return shell::read_arg<typename P::value_type>(call, p.key);
  }
}

template <class R>
Result<json::Value> to_result(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (requires { r.has_value(); r.error(); typename T::error_type; }) {
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) return json::Value(nullptr);
    else return json::to_value(*r);
  } else {
    return json::to_value(r);
  }
}

// Decodes parameter I and goes on with the next; the first failure ends the
// call, so nothing after it is decoded and the body does not run.
template <std::size_t I, class Body, class Params, class... Values>
Result<json::Value> decode_then_run(const shell::CommandCall& call, const Body& body, const Params& params,
                                    Values&&... values) {
  if constexpr (I == std::tuple_size_v<Params>) {
    if constexpr (std::is_void_v<decltype(body(std::forward<Values>(values)...))>) {
      body(std::forward<Values>(values)...);
      return json::Value(nullptr);
    } else {
      return to_result(body(std::forward<Values>(values)...));
    }
  } else {
    auto decoded = decode_param(call, std::get<I>(params));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return decode_then_run<I + 1>(call, body, params, std::forward<Values>(values)..., std::move(*decoded));
  }
}

}  // namespace detail

// Declares a command. Params are Arg<T>{"key"}, Handle{} or State<T>{"Name"},
// in the body's parameter order; the body receives the decoded values
// (ShellHandle for Handle, std::shared_ptr<T> for State<T>) and returns a
// value, Result<value> or Status.
template <class F, class... P>
CommandDescriptor make_command(std::string_view name, Mode mode, F body, P... params) {
  CommandDescriptor d;
  d.name = name;
  d.mode = mode;
  (d.params.push_back(detail::info(params)), ...);
  d.invoke = [body = std::move(body), params = std::tuple<P...>(std::move(params)...)](
                 const shell::CommandCall& call) -> Result<json::Value> {
    return detail::decode_then_run<0>(call, body, params);
  };
  return d;
}

}  // namespace selka::commands
