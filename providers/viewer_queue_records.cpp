/*
 * Converts between the queue's JSON texts and its records; the json::Record tables in the header
 * decide field names, order and defaults.
 */
#include "providers/viewer_queue_records.hpp"

namespace kestrelon {

json::Result<QueuePage> read_queue_page(std::string_view text) {
  return json::from_text<QueuePage>(text);
}

std::string ack_body(const AckReport& report) {
  return json::to_text(report);
}

std::string mute_body(bool muted) {
  json::Object o;
  o.set("muted", json::Value(muted));
  return json::write(json::Value(std::move(o)));
}

}  // namespace kestrelon
