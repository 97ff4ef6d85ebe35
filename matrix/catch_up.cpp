#include "matrix/catch_up.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "matrix/client.h"

namespace tandril::matrix {

using nlohmann::json;

Result<json> fetch_missed_events(const Context& ctx, Client& client, const std::string& room_id,
                                 const std::string& prev_batch, std::string_view since,
                                 const CatchUpLimits& limits) {
  const logging::Logger& log = logging::logger_for(ctx, client.logger());
  std::vector<json> newest_first;
  std::unordered_set<std::string> seen;
  // One event more than the limit is fetched, so that a gap of exactly the
  // limit is told from a longer one.
  const std::size_t wanted = limits.max_events + 1;
  std::string from = prev_batch;
  std::size_t pages = 0;
  while (newest_first.size() < wanted) {
    const int page = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(limits.page_size), wanted - newest_first.size()));
    auto reply = client.room_messages(ctx, room_id, from, std::string(since), true, page);
    if (!reply.ok()) {
      Error err = std::move(reply).error();
      if (err.canceled() || ctx.canceled()) return Context::canceled_error();
      log.warn()
          .err(err)
          .u64("fetched", std::min(newest_first.size(), limits.max_events))
          .str("room_id", room_id)
          .msg("Failed to fetch missed events");
      break;
    }
    ++pages;
    json& chunk = (*reply)["chunk"];
    for (json& event : chunk) {
      if (newest_first.size() == wanted) break;
      if (!event.is_object()) continue;
      if (auto id = event.find("event_id"); id != event.end() && id->is_string()) {
        if (!seen.insert(id->get<std::string>()).second) continue;
      }
      newest_first.push_back(std::move(event));
    }
    auto end = reply->find("end");
    std::string next = end != reply->end() && end->is_string() ? end->get<std::string>() : "";
    // No "end", no events or a token that does not move: the gap is done
    // (the last also keeps a server that repeats itself from looping).
    if (next.empty() || chunk.empty() || next == from) break;
    from = std::move(next);
  }
  if (newest_first.size() > limits.max_events) {
    newest_first.resize(limits.max_events);
    log.warn()
        .u64("limit", limits.max_events)
        .str("room_id", room_id)
        .msg("Skipped older missed events");
  }
  log.debug()
      .u64("events", newest_first.size())
      .u64("pages", pages)
      .str("room_id", room_id)
      .msg("Fetched missed events");
  json out = json::array();
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
    out.push_back(std::move(*it));
  return out;
}

}  // namespace tandril::matrix
