/*
 * Sends parameters either as one plain call or as one "core.bulk" job. MaybeBulkApiCall builds one
 * parameter list per value index from a template, while MaybeBulkApiCallArray takes ready-made
 * lists, and both hand the lists to callLists. Every failure comes back in the BulkReply's error.
 */
#include "api/bulk.h"

#include "api/api_call.h"
#include "util/debug.h"
#include "util/json.h"

namespace qx {

namespace {

namespace json = boost::json;

// Sends the prepared lists: one plain call, or one "core.bulk" job.
BulkReply callLists(Session& session, std::string_view method, std::int64_t timeoutSeconds, const json::array& lists,
                    bool wait, std::string_view nothingToDo) {
  BulkReply reply;
  // With no lists no call is made; the error carries the caller's nothing-to-do text.
  if (lists.empty()) {
    reply.error = Error{std::string(nothingToDo)};
    return reply;
  }
  // One list goes as a plain call, so job stays -1.
  if (lists.size() == 1) {
    DebugJson(lists.front());
    auto single = ApiCall(session, method, timeoutSeconds, lists.front());
    reply.raw = std::move(single.raw);
    reply.error = std::move(single.error);
    return reply;
  }
  // The job gets the method name and the array of all lists.
  json::value bulkParams = json::array{json::string(method), lists};
  DebugJson(bulkParams);
  auto job = ApiCallAsync(session, "core.bulk", bulkParams);
  if (!job) {
    reply.error = job.error();
    return reply;
  }
  reply.job = *job;
  // Without wait, or with a negative job number, only the number is returned.
  if (!wait || reply.job < 0) return reply;
  auto record = session.WaitForJob(reply.job);
  if (record) {
    reply.raw = std::move(*record);
  } else {
    reply.error = record.error();
  }
  return reply;
}

}  // namespace

BulkReply MaybeBulkApiCall(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                           const json::value& templateParams, const BulkValueMap& values, bool wait) {
  json::array lists;
  auto fail = [](std::string text) {
    BulkReply reply;
    reply.error = Error{std::move(text)};
    return reply;
  };
  // A template without a written form (text that is not UTF-8, say) is
  // reported as such rather than as a malformed template.
  if (auto written = EncodeJson(templateParams); !written) return fail(written.error().message);
  for (const auto& [key, perCall] : values) {
    for (std::size_t j = 0; j < perCall.size(); ++j) {
      // Each index gets a fresh template copy when first needed, so a key with fewer values leaves
      // the template's values in later calls.
      while (lists.size() < j + 1) {
        auto copy = DeepCopy(templateParams);
        if (!copy || !copy->is_array() || copy->get_array().empty()) {
          return fail("MaybeBulkApiCall: the template must be a non-empty array");
        }
        lists.push_back(std::move(*copy));
      }
      auto& list = lists[j].get_array();
      const json::value& v = perCall[j];
      // std::map puts the empty key first, so each call's positional value is placed before named
      // ones; if it was inserted ahead of an object, that object moves to index 1.
      bool firstIsObject = list.front().is_object();
      if (!key.empty()) {
        // The named member goes into the first parameter when that is an object, otherwise into
        // the second.
        std::size_t target = firstIsObject ? 0 : 1;
        if (list.size() <= target || !list[target].is_object()) {
          return fail("MaybeBulkApiCall: the template has no object parameter for \"" + key + "\"");
        }
        list[target].get_object()[key] = v;
      } else if (firstIsObject) {
        list.insert(list.begin(), v);
      } else {
        list.front() = v;
      }
    }
  }
  return callLists(session, method, timeoutSeconds, lists, wait, "MaybeBulkApiCall: Nothing to do");
}

BulkReply MaybeBulkApiCallArray(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                                const json::array& paramLists, bool wait) {
  return callLists(session, method, timeoutSeconds, paramLists, wait, "MaybeBulkApiCallArray: Nothing to do");
}

}  // namespace qx
