// The records of the hosted service's account calls: the Bound reply that binds this
// computer to an account, the account itself, and the status the page shows.
//
// Thread safety: plain value types and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

struct CloudAccount {
  std::string account_id;
  std::uint64_t devices = 0;
  // False while the service's own provider keys are not configured.
  bool hosted_ready = false;
  std::string relay;
  std::optional<std::string> email;
  bool email_required = false;
  bool operator==(const CloudAccount&) const = default;
};

struct Bound {
  std::string device_id;
  // The secret every later call sends as bearer: never log or show it.
  std::string device_token;
  std::optional<std::string> restore_key;
  CloudAccount entitlement;
  bool operator==(const Bound&) const = default;
};

struct CloudStatus {
  std::string relay;
  bool linked = false;
  std::optional<std::string> restore_key;
  std::optional<CloudAccount> entitlement;
  std::optional<std::string> error;
  // What this computer knows of its two hosted keys: "open" when the key store can tell
  // whether each is stored; otherwise the keyring's state ("locked", "refused",
  // "no_answer"), and a token or restore key may be stored that could not be read, so an
  // unlinked status does not mean that nothing is stored.
  std::string keyring = "open";
  bool operator==(const CloudStatus&) const = default;
};

json::Result<CloudAccount> read_cloud_account(std::string_view text);
json::Result<Bound> read_bound(std::string_view text);
// Compact JSON, keys in declaration order, absent values as null.
std::string serialize_cloud_status(const CloudStatus& status);

template <>
struct json::Record<CloudAccount> {
  static constexpr std::string_view name = "CloudAccount";
  static constexpr auto fields =
      std::tuple{json::required("account_id", &CloudAccount::account_id),
                 json::required("devices", &CloudAccount::devices),
                 json::required("hosted_ready", &CloudAccount::hosted_ready),
                 json::required("relay", &CloudAccount::relay),
                 json::optional("email", &CloudAccount::email),
                 json::defaulted("email_required", &CloudAccount::email_required)};
};

template <>
struct json::Record<Bound> {
  static constexpr std::string_view name = "Bound";
  static constexpr auto fields = std::tuple{json::required("device_id", &Bound::device_id),
                                            json::required("device_token", &Bound::device_token),
                                            json::optional("restore_key", &Bound::restore_key),
                                            json::required("entitlement", &Bound::entitlement)};
};

template <>
struct json::Record<CloudStatus> {
  static constexpr std::string_view name = "CloudStatus";
  static constexpr auto fields =
      std::tuple{json::required("relay", &CloudStatus::relay),
                 json::required("linked", &CloudStatus::linked),
                 json::optional("restore_key", &CloudStatus::restore_key),
                 json::optional("entitlement", &CloudStatus::entitlement),
                 json::optional("error", &CloudStatus::error),
                 json::defaulted("keyring", &CloudStatus::keyring)};
};

}  // namespace kestrelon
