// The typed readers of a JSON object's members.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "link/json_members.hpp"

namespace zyl::link {
namespace {

// A quiet NaN counts as a number by type but holds no usable value, so it separates a check of the
// type from a check of the value.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The two readers differ in how they take a member that is missing or null: text_member gives an
// empty text, required_text_member throws.
TEST(JsonMembers, RequestTextsRefuseOtherTypesByName) {
  const Json request{{"name", "Bench 4"}, {"empty", ""}, {"null", nullptr}, {"number", 4}, {"list", {"a"}}};
  EXPECT_EQ(text_member(request, "name"), "Bench 4");
  EXPECT_EQ(text_member(request, "empty"), "");
  EXPECT_EQ(text_member(request, "null"), "");
  EXPECT_EQ(text_member(request, "missing"), "");
  // An empty text is still a member that is there, so the required reader accepts it.
  EXPECT_EQ(required_text_member(request, "empty"), "");
  struct Refusal {
    const char* name;
    bool required;
    const char* message;
  };
  // A wrong type is refused whether or not the member is required: 'number' holds 4 and gives the
  // same message both ways.
  for (const auto& r : {Refusal{"number", false, "'number' must be a text"},
                        Refusal{"list", false, "'list' must be a text"},
                        Refusal{"number", true, "'number' must be a text"},
                        Refusal{"missing", true, "Missing 'missing'"},
                        Refusal{"null", true, "Missing 'null'"}}) {
    try {
      r.required ? required_text_member(request, r.name) : text_member(request, r.name);
      // Reached when nothing was thrown; the failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << r.name << " was not refused";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), r.message);
    }
  }
}

TEST(JsonMembers, LenientReadersGiveNoneForWhatIsNotThere) {
  const Json record{{"text", "ok"}, {"whole", 42},     {"real", 2.5},       {"nan", NaN},
                    {"flag", false}, {"null", nullptr}, {"map", {{"a", 1}}}};
  EXPECT_EQ(optional_text(record, "text"), "ok");
  // optional_text does not convert: 42 gives none here, while shown_text below turns it into "42".
  EXPECT_EQ(optional_text(record, "whole"), std::nullopt);
  EXPECT_EQ(optional_number(record, "whole"), 42.0);
  EXPECT_EQ(optional_number(record, "real"), 2.5);
  EXPECT_EQ(optional_number(record, "nan"), std::nullopt);
  EXPECT_EQ(optional_number(record, "text"), std::nullopt);
  EXPECT_EQ(optional_integer(record, "whole"), 42);
  // A whole number widens to 42.0 for optional_number, but 2.5 is not cut down to 2.
  EXPECT_EQ(optional_integer(record, "real"), std::nullopt);
  // An optional holding false differs from an empty one, so this proves the flag was found.
  EXPECT_EQ(optional_flag(record, "flag"), false);
  EXPECT_EQ(optional_flag(record, "whole"), std::nullopt);
  EXPECT_EQ(shown_text(record, "text"), "ok");
  EXPECT_EQ(shown_text(record, "whole"), "42");
  EXPECT_EQ(shown_text(record, "map"), R"({"a":1})");
  EXPECT_EQ(shown_text(record, "null"), "");
  for (const char* name : {"missing", "null"}) {
    EXPECT_EQ(optional_text(record, name), std::nullopt) << name;
    EXPECT_EQ(optional_number(record, name), std::nullopt) << name;
    EXPECT_EQ(optional_flag(record, name), std::nullopt) << name;
  }
  // Not a map: no members, and no exception.
  for (const Json& other : {Json(nullptr), Json("text"), Json::array({1})}) {
    EXPECT_EQ(optional_text(other, "text"), std::nullopt);
    EXPECT_EQ(shown_text(other, "text"), "");
    EXPECT_EQ(text_member(other, "text"), "");
  }
}

}  // namespace
}  // namespace zyl::link
