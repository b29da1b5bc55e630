/*
 * Reads account replies and writes the status through the generic JSON record functions, which
 * report bad input as a failed result.
 */
#include "providers/hosted_account_records.hpp"

namespace kestrelon {

json::Result<CloudAccount> read_cloud_account(std::string_view text) {
  return json::from_text<CloudAccount>(text);
}

json::Result<Bound> read_bound(std::string_view text) {
  return json::from_text<Bound>(text);
}

std::string serialize_cloud_status(const CloudStatus& status) {
  return json::to_text(status);
}

}  // namespace kestrelon
