/*
 * Runs start requests written as JSON text through the strict parser and then the request reader,
 * and compares what comes out with one expected string per case. Accepted requests are flattened
 * to a line of fields joined by bars and refused ones give their error message, so a single table
 * covers both outcomes.
 */
#include "jobs/start_request.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// What the reader made of a request: a few telling fields, or its message.
std::string read(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return "bad JSON";
  auto r = read_start_job(*parsed);
  if (!r) return r.error();
  // A dash stands for an absent optional, while an empty string leaves nothing between its bars.
  // Card subfolders given without a number print 0, which keeps them apart from none at all.
  return r->source + "|" + std::to_string(r->destination_roles.size()) + "|" + (r->gallery ? r->gallery->title : "-") +
         "|" + (r->gallery && r->gallery->collection_id ? *r->gallery->collection_id : "-") + "|" +
         std::to_string(r->preview_quality) + "|" + r->job_name + "|" +
         (r->card_subfolders ? std::to_string(r->card_subfolders->number.value_or(0)) : "-") + "|" + r->originals +
         "|" + (r->rename ? "rename" : "-") + "|" + (r->filters == Filters{} ? "all" : "filtered");
}

TEST(ReadStartJob, ObjectOrArrayWithDefaultsForAbsentFieldsAndNullOnlyWhereAllowed) {
  // Has no braces, so that each object case can add its own members before closing it.
  const std::string required = R"("source": "/card", "sourceLabel": "EOS", "destinations": ["/b"],
                                   "previewLongEdge": 2048, "previewQuality": 85, "pairMode": "both")";
  struct Case {
    std::string json;
    std::string result;
  };
  // Arrays are read by position: the one that stops after three items is refused for
  // `previewLongEdge`, the sixth, because the roles and gallery before it may be absent. A quality
  // of 256 is one past what a u8 holds. Errors in nested objects name the inner field first, then
  // the one around it.
  const Case cases[] = {
      {"{" + required + "}", "/card|0|-|-|85||-||-|all"},
      {"{" + required + R"(, "gallery": {"id": "g", "title": "Smith"}, "cardSubfolders": {"number": 3},
                          "jobName": "Vows", "originals": "archive", "other": 1})",
       "/card|0|Smith|-|85|Vows|3|archive|-|all"},
      {"{" + required + R"(, "gallery": null, "splitFolders": null, "cardSubfolders": null, "rename": null})",
       "/card|0|-|-|85||-||-|all"},
      {"{" + required + R"(, "gallery": ["g", "Smith", "c1"], "filters": {"fileTypes": "raw"},
                          "rename": {"parts": [{"kind": "original"}]}})",
       "/card|0|Smith|c1|85||-||rename|filtered"},
      {R"(["/card", "EOS", ["/b"], ["full", "selects"], null, 2048, 85, "raw", null, false,
           {"people": "with"}, "", "Job", {"name": "A"}, true, true, "full", null, false])",
       "/card|2|-|-|85|Job|0|full|-|filtered"},
      {R"(["/card", "EOS", ["/b"]])", "missing field `previewLongEdge`"},
      {R"(["/card", "EOS", [], [], null, 2048, 256, "both"])",
       "invalid value: integer `256`, expected u8 (in `previewQuality`)"},
      {R"({"sourceLabel": "EOS"})", "missing field `source`"},
      {"{" + required + R"(, "destinationRoles": null})",
       "invalid type: null, expected a sequence (in `destinationRoles`)"},
      {"{" + required + R"(, "review": null})", "invalid type: null, expected a boolean (in `review`)"},
      {"{" + required + R"(, "filters": null})", "invalid type: null, expected struct Filters (in `filters`)"},
      {"{" + required + R"(, "originals": null})", "invalid type: null, expected a string (in `originals`)"},
      {"{" + required + R"(, "gallery": {"id": "g"}})", "missing field `title` (in `gallery`)"},
      {"{" + required + R"(, "cardSubfolders": {"number": -1}})",
       "invalid value: integer `-1`, expected u32 (in `number`) (in `cardSubfolders`)"},
  };
  // The request is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.result) << c.json;
}

}  // namespace
}  // namespace tarnwick
