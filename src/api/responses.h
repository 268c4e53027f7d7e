#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/session.h"
#include "util/error.h"

namespace qx {

// The results and errors found in a response or a job record.
struct ResultsAndErrors {
  std::vector<boost::json::value> results;
  std::vector<boost::json::value> errors;
};

// The user's text for the "error" member of a raw response: empty when the
// bytes are empty or hold no "error" member; a line feed and the decoder's
// message when they do not decode.
std::string ExtractApiError(std::string_view raw);

// The user's text for one "error" value: a line feed, "Error ", then the
// code, message and data.reason of an error object, each present one on its
// own line (no line feed after the reason).
std::string ExtractApiErrorJsonGivenError(const boost::json::value& error);

// Splits a raw response or job record; bytes that are not a JSON object give
// two empty lists.
ResultsAndErrors GetResultsAndErrorsFromApiResponseRaw(std::string_view raw);

// Splits a decoded response or job record (null: two empty lists). Records
// listed under a "result" whose first element is a "core.bulk" job are
// flattened one level.
ResultsAndErrors GetResultsAndErrorsFromApiResponse(const boost::json::object* response);

// The job number in a job-starting call's raw response.
Result<JobNumber> GetJobNumber(std::string_view raw);

// The job number in a decoded response (null: "response was nil").
Result<JobNumber> GetJobNumberFromObject(const boost::json::value* response);

// Joins errors into one whose text is a line feed before each error's text;
// an empty list gives success.
Result<void> MakeErrorFromList(const std::vector<Error>& errors);

// The failures a finished job record reports, as the texts the user reads:
// error objects and arrays of the record's split, a FAILED state or a
// non-empty error text (a short text naming the job when it has none), and
// then, for a "core.bulk" job, each failed item's error in item order.
std::vector<std::string> GetJobRecordErrors(std::string_view record, JobNumber job);

// The unwrapped "result" of each successful item of a finished "core.bulk"
// job record, in item order (items carrying an error are left out).
std::vector<boost::json::value> GetBulkItemResults(std::string_view record);

}  // namespace qx
