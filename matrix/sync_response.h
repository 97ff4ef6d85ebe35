// A sync response as its body bytes and an index of its event lists, so that
// a first sync of tens of MB is dispatched without ever holding a JSON
// document of the whole body.
//
// Client::sync_request() builds one from the reply body with parse(), which
// reads the bytes once: it checks that they are one JSON text (exactly the
// texts nlohmann's parser accepts, a leading UTF-8 byte order mark included)
// and notes where every event of the sections that the dispatcher walks
// starts and ends, and of each joined room's timeline its "limited" and
// "prev_batch" (for the catch-up of a limited timeline). Nothing else of the
// rooms is copied out. The dispatcher
// (matrix/dispatcher.h) then parses one event at a time from its bytes,
// dispatches it and frees it, and the sync listeners get listener_view(): a
// small document of the top-level members they read, beside the to-device
// events.
//
// Which value counts where follows the document the body stands for: of a
// member given twice, the last one counts (a second "rooms" or "join" object
// replaces the first, a second room of the same ID replaces the first), and
// a section of another JSON type than the one expected holds no events.
//
// Thread safety: a SyncResponse is read-only after parse() and may be read
// from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tandril::matrix {

class SyncResponse {
 public:
  // Where one value stands in the body: bytes [begin, end).
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  // One "events" list: its elements, in body order. Empty when the section
  // is absent, not an object, or its "events" is absent or not an array.
  struct List {
    std::uint32_t first = 0;  // index of the first element in the span table
    std::uint32_t count = 0;
  };
  struct JoinedRoom {
    List state, timeline, ephemeral, account_data;
    // "org.matrix.msc4222.state_after": present (with any value) changes
    // the order of the room's sections.
    bool has_state_after = false;
    List state_after;
    // The timeline's "limited", true only when it is the boolean true, and
    // its "prev_batch", empty unless it is a string.
    bool limited = false;
    std::string prev_batch;
  };
  struct InvitedRoom {
    List invite_state;
  };
  struct LeftRoom {
    List state, timeline;
  };

  SyncResponse() = default;

  // Checks and indexes `body`, which the response keeps. Fails with
  // "invalid JSON" (wrapping where and why) when the bytes are not one
  // JSON text, and with "response body too large to index" past 4 GiB.
  // A JSON text other than an object is accepted (is_object() tells).
  static Result<SyncResponse> parse(std::string body);
  // The response that `document` stands for (its compact dump, indexed):
  // for tests and for callers that hold a parsed document.
  static SyncResponse from_json(const nlohmann::json& document);

  bool is_object() const { return is_object_; }

  // Every top-level member except "rooms", "presence", "account_data" and
  // "to_device" (the sections dispatched from the body): "next_batch",
  // "device_lists", "device_one_time_keys_count" and whatever else the
  // homeserver sent beside them. The to-device events, which the sync
  // listeners handle as well, are parsed from the body once for both
  // (parse_to_device_events(), matrix/dispatcher.h). Null when the response
  // is not an object.
  const nlohmann::json& listener_view() const { return listener_view_; }

  const List& to_device() const { return to_device_; }
  const List& presence() const { return presence_; }
  const List& account_data() const { return account_data_; }
  // Rooms by ID in byte order of the ID.
  const std::map<std::string, JoinedRoom, std::less<>>& joined() const { return joined_; }
  const std::map<std::string, InvitedRoom, std::less<>>& invited() const { return invited_; }
  const std::map<std::string, LeftRoom, std::less<>>& left() const { return left_; }

  // The number of elements in `list`, and element `i` of it parsed into a
  // document of its own (an object for a well-formed event, but any JSON
  // value that stood in the list).
  std::size_t size(const List& list) const { return list.count; }
  nlohmann::json element(const List& list, std::size_t i) const;

  // The body bytes.
  std::string_view body() const { return body_; }

 private:
  class Indexer;

  std::string body_;
  bool is_object_ = false;
  nlohmann::json listener_view_;
  std::vector<Span> elements_;  // every indexed list element; a List is a run of it
  List to_device_, presence_, account_data_;
  std::map<std::string, JoinedRoom, std::less<>> joined_;
  std::map<std::string, InvitedRoom, std::less<>> invited_;
  std::map<std::string, LeftRoom, std::less<>> left_;
};

}  // namespace tandril::matrix
