// The Services provider in the object runtime's model: the text filter, the
// class, and requests that call the page or do nothing at all.
#include <gtest/gtest.h>

#include "object_runtime/object_runtime.hpp"
#include "services/services.hpp"
#include "support/on_main.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::services {
namespace {

namespace ort = object_runtime;

// Only 0-9, `#`, `*` and `+` survive, in order. Spaces, punctuation, tabs, newlines, control bytes
// and every non-ASCII byte are dropped, e.g. "+49 (0) 30 1234-567" gives "+490301234567".
TEST(ServicesFilter, DialCharactersKeepOnlyAsciiDigitsHashStarAndPlus) {
  struct Case {
    const char* text;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"+49 (0) 30 1234-567", "+490301234567"},
      {"Call me at ext. 42#, thanks", "42#"},
      {"0123456789*#+", "0123456789*#+"},
      {"+1 (555) 010-9999 #7 abc", "+15550109999#7"},
      {"", ""},
      {"no number here", ""},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", ""},   // full-width 1 2 3
      {"\xd9\xa1\xd9\xa2\xd9\xa3", ""},               // Arabic-Indic 1 2 3
      {"1\xd9\xa2" "3", "13"},
      {"0.30/12\t34\n5", "03012345"},
      {"++*", "++*"},
      {"\x01" "7\x7f", "7"},
  };
  // Streaming the input text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(dial_characters(c.text), c.kept) << c.text;
}

// Asking for the class twice, and looking it up by name, must all yield the same pointer, showing
// it is registered only once.
TEST(ServicesClass, TheProviderClassIsDeclaredOnceWithItsOneMethod) {
  ort::Class* first = SelkaServicesProvider::class_object();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SelkaServicesProvider::class_object(), first);
  EXPECT_EQ(ort::get_class("SelkaServicesProvider"), first);
  EXPECT_EQ(first->superclass, ort::get_class("NSObject"));
  EXPECT_EQ(first->protocols, std::vector<std::string>{"NSObject"});
  ASSERT_EQ(first->methods.size(), 1u);
  EXPECT_EQ(first->methods[0].selector, "callWithSelka:userData:error:");
  // The method's type encoding is compared as an exact string.
  EXPECT_EQ(first->methods[0].types, "v@:@@^@");
}

class ServicesTest : public selka::testing::TempHome {};

TEST_F(ServicesTest, ARequestCallsTheDialableCharactersOrDoesNothing) {
  selka::testing::RunningApp app;
  // Runs the request on the main thread and expects it to report true. It then keeps only the
  // "show " and "event " log lines, so other backend traffic does not affect the result.
  auto request = [&](std::optional<std::string> text) {
    EXPECT_TRUE(selka::testing::on_main(app.handle(), [&] { return ort::services_request(text); }))
        << "start-up installed the provider";
    std::vector<std::string> out;
    for (auto& line : selka::testing::requests(app.backend.take_log()))
      if (line.starts_with("show ") || line.starts_with("event ")) out.push_back(line);
    return out;
  };
  (void)app.backend.take_log();
  // A dialable request shows the main window, then sends it a make-call event whose number is the
  // filtered text.
  EXPECT_EQ(request("+49 (0) 30 1234-567"),
            (std::vector<std::string>{"show main", R"(event main make-call {"number":"+490301234567"})"}));
  EXPECT_EQ(request("Call me at ext. 42#"), (std::vector<std::string>{"show main", R"(event main make-call {"number":"42#"})"}));
  // Nothing dialable, only other scripts' digits, no plain text: no window, no event.
  EXPECT_TRUE(request("words only").empty());
  EXPECT_TRUE(request("\xd9\xa1\xd9\xa2\xd9\xa3").empty());
  // With no plain text the request still reports true, but nothing is shown or sent.
  EXPECT_TRUE(request(std::nullopt).empty());
}

}  // namespace
}  // namespace selka::services
