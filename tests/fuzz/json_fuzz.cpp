// Fuzz target for the JSON reader: any bytes are parsed; a value that parses
// must write, read back equal, collapse and sort without fault, and feed a
// record read that either succeeds or names its fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace fuzz_records {
struct Item {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  std::vector<std::int64_t> values;
  bool flag = false;
};
}  // namespace fuzz_records

template <>
struct selka::json::RecordSpec<fuzz_records::Item> {
  static constexpr std::string_view name = "Item";
  static const std::vector<Field<fuzz_records::Item>>& fields() {
    using fuzz_records::Item;
    static const std::vector<Field<Item>> f = {
        field("id", &Item::id, {"ID"}),
        field("port", &Item::port),
        field("note", &Item::note),
        field("values", &Item::values),
        defaulted_field("flag", &Item::flag),
    };
    return f;
  }
};

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selka::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text, ParseLimits{.max_depth = 64, .max_bytes = 1u << 20});
  if (!v) {
    check(!v.error().empty());
    return 0;
  }
  for (const std::string& out : {write_compact(*v), write_pretty(*v)}) {
    auto back = parse(out);
    check(back.has_value());
    check(*back == *v);
  }
  check(!describe(*v).empty());
  const Value collapsed = collapse_keys(*v);
  check(write_compact(collapsed) == write_compact(to_sorted(*v)));
  const Value* forms[] = {&*v, &collapsed};
  for (const Value* form : forms) {
    auto r = read_record<fuzz_records::Item>(*form);
    if (r) {
      auto again = read_record<fuzz_records::Item>(write_record(*r));
      check(again.has_value() && again->id == r->id && again->port == r->port && again->values == r->values);
    } else {
      check(!r.error().empty());
    }
  }
  return 0;
}
