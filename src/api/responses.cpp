/*
 * Reads JSON-RPC answers and job records for commands: it turns their "error" members into the
 * texts users read, splits results from errors, reads job numbers, and collects a finished bulk
 * job's per-item errors and results. bulkItems decides whether a record is a "core.bulk" job and
 * yields its item array, and itemFailed decides whether an item carries an error;
 * GetJobRecordErrors and GetBulkItemResults build on both. Undecodable input gives empty lists in
 * the splitting and job-record readers, a failure from GetJobNumber, and the decoder's message
 * from ExtractApiError.
 */
#include "api/responses.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/json.h"
#include "util/numbers.h"

namespace qx {

namespace {

namespace json = boost::json;

// Appends the values that a "result" or "error" member lists: an object is
// one entry, an array its elements.
void appendListed(const json::value& member, std::vector<json::value>& out) {
  // Strings, numbers and null add nothing, so a plain string error never reaches a split's error
  // list; GetJobRecordErrors reads such a string separately.
  if (member.is_object()) {
    out.push_back(member);
  } else if (member.is_array()) {
    for (const auto& element : member.get_array()) out.push_back(element);
  }
}

// The text of an error value that is a non-empty string, object or array.
void appendErrorTexts(const json::value& error, std::vector<std::string>& out) {
  if (error.is_string()) {
    if (!error.get_string().empty()) out.emplace_back(error.get_string());
  } else if (error.is_object()) {
    if (!error.get_object().empty()) out.push_back(ExtractApiErrorJsonGivenError(error));
  } else if (error.is_array()) {
    for (const auto& element : error.get_array()) appendErrorTexts(element, out);
  }
}

// A record counts as bulk only when its "method" is exactly the string "core.bulk" and its
// "result" is an array; anything else gives null and is read as a plain record.
const json::array* bulkItems(const json::object& record) {
  auto* method = record.if_contains("method");
  if (!method || !method->is_string() || method->get_string() != "core.bulk") return nullptr;
  auto* result = record.if_contains("result");
  return result && result->is_array() ? &result->get_array() : nullptr;
}

// Null, numbers, booleans and empty strings, objects or arrays under "error" count as success,
// e.g. {"error": null, "result": 5}.
bool itemFailed(const json::object& item) {
  auto* error = item.if_contains("error");
  if (!error) return false;
  if (error->is_string()) return !error->get_string().empty();
  if (error->is_object()) return !error->get_object().empty();
  if (error->is_array()) return !error->get_array().empty();
  return false;
}

// The errors of a bulk record's failed items in item order; an item that is
// itself a bulk record adds its own items' errors after its own.
void appendItemErrors(const json::array& items, std::vector<std::string>& out) {
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto& object = item.get_object();
    // at() finds the member because itemFailed is true only when "error" exists; a nested bulk
    // item's errors follow the item's own.
    if (itemFailed(object)) appendErrorTexts(object.at("error"), out);
    if (auto* inner = bulkItems(object)) appendItemErrors(*inner, out);
  }
}

}  // namespace

std::string ExtractApiError(std::string_view raw) {
  if (raw.empty()) return {};
  // Answers of many megabytes mostly carry no error: tell that without
  // decoding them.
  if (auto hasError = HasTopLevelMember(raw, "error"); hasError && !*hasError) return {};
  auto value = ParseJson(raw);
  if (!value) return "\n" + value.error().message;
  if (!value->is_object()) return {};
  auto* error = value->get_object().if_contains("error");
  return error ? ExtractApiErrorJsonGivenError(*error) : std::string();
}

std::string ExtractApiErrorJsonGivenError(const json::value& error) {
  std::string text = "\nError ";
  // A non-object error, such as a string, yields only the prefix.
  if (!error.is_object()) return text;
  const auto& object = error.get_object();
  std::string code, message, reason;
  if (auto* v = object.if_contains("code")) code = TextForm(*v);
  if (auto* v = object.if_contains("message")) message = TextForm(*v);
  if (auto* data = object.if_contains("data"); data && data->is_object()) {
    if (auto* v = data->get_object().if_contains("reason")) reason = TextForm(*v);
  }
  // Empty parts are left out, so an error with only a message gives "\nError ", the message and a
  // line feed.
  if (!code.empty()) text += code + "\n";
  if (!message.empty()) text += message + "\n";
  text += reason;
  return text;
}

ResultsAndErrors GetResultsAndErrorsFromApiResponseRaw(std::string_view raw) {
  auto value = ParseJson(raw);
  if (!value || !value->is_object()) return {};
  return GetResultsAndErrorsFromApiResponse(&value->get_object());
}

ResultsAndErrors GetResultsAndErrorsFromApiResponse(const json::object* response) {
  ResultsAndErrors out;
  if (!response) return out;
  if (auto* error = response->if_contains("error")) {
    // An empty object {} under "error" means no error and is not listed.
    if (!(error->is_object() && error->get_object().empty())) appendListed(*error, out.errors);
  }
  if (auto* result = response->if_contains("result")) appendListed(*result, out.results);
  if (out.results.empty()) return out;

  const auto& first = out.results.front();
  if (!first.is_object()) return out;
  auto* method = first.get_object().if_contains("method");
  // Only the first result decides. After that, every object element is split by this same
  // function, so a bulk record nested inside a bulk record is flattened again.
  if (!method || !method->is_string() || method->get_string() != "core.bulk") return out;

  ResultsAndErrors flattened;
  for (const auto& element : out.results) {
    if (!element.is_object()) continue;
    auto inner = GetResultsAndErrorsFromApiResponse(&element.get_object());
    for (auto& r : inner.results) flattened.results.push_back(std::move(r));
    for (auto& e : inner.errors) flattened.errors.push_back(std::move(e));
  }
  return flattened;
}

Result<JobNumber> GetJobNumber(std::string_view raw) {
  auto value = TRY(ParseJson(raw));
  return GetJobNumberFromObject(&value);
}

Result<JobNumber> GetJobNumberFromObject(const json::value* response) {
  if (!response) return Fail("response was nil");
  if (!response->is_object()) return Fail("response was not a json object");
  auto* result = response->get_object().if_contains("result");
  if (!result) return Fail("result was not found in response");
  // A job number sent as a string, e.g. "12", fails here instead of being read.
  if (!result->is_number()) return Fail("result in response was not a job number");
  return TruncateToInt64(*result);
}

Result<void> MakeErrorFromList(const std::vector<Error>& errors) {
  if (errors.empty()) return {};
  std::string text;
  // Each message gets its own leading line feed: "a" and "b" give "\na\nb".
  for (const auto& error : errors) text += "\n" + error.message;
  return Fail(std::move(text));
}

std::vector<std::string> GetJobRecordErrors(std::string_view record, JobNumber job) {
  std::vector<std::string> texts;
  if (record.empty()) return texts;
  auto value = ParseJson(record);
  if (!value || !value->is_object()) return texts;
  const auto& object = value->get_object();
  const json::array* items = bulkItems(object);

  auto* error = object.if_contains("error");
  if (!items) {
    // The split supplies a plain record's error objects and arrays; a string error is added below.
    for (const auto& listed : GetResultsAndErrorsFromApiResponse(&object).errors) {
      texts.push_back(ExtractApiErrorJsonGivenError(listed));
    }
  } else if (error && !(error->is_object() && error->get_object().empty())) {
    // A bulk record's own error objects; its items' errors are read from the
    // items alone below, so that each is reported once.
    std::vector<json::value> listed;
    appendListed(*error, listed);
    for (const auto& e : listed) texts.push_back(ExtractApiErrorJsonGivenError(e));
  }

  auto* state = object.if_contains("state");
  bool failed = state && state->is_string() && state->get_string() == "FAILED";
  // A string error comes after any object errors. "Job #7 failed" for job 7 is added only when the
  // state is FAILED and nothing else was found, so it comes before any item errors.
  bool errorText = error && error->is_string() && !error->get_string().empty();
  if (errorText) {
    texts.emplace_back(error->get_string());
  } else if (failed && texts.empty()) {
    texts.push_back(fmt::format("Job #{} failed", job));
  }

  if (items) appendItemErrors(*items, texts);
  return texts;
}

std::vector<json::value> GetBulkItemResults(std::string_view record) {
  std::vector<json::value> results;
  auto value = ParseJson(record);
  if (!value || !value->is_object()) return results;
  auto* items = bulkItems(value->get_object());
  if (!items) return results;
  for (const auto& item : *items) {
    // Skipped items shift positions, so an index here need not match the item's index in the
    // record.
    if (!item.is_object() || itemFailed(item.get_object())) continue;
    auto* result = item.get_object().if_contains("result");
    // An item without "result" adds a null value and keeps its place among the successes.
    results.push_back(result ? *result : json::value());
  }
  return results;
}

}  // namespace qx
