// Replies of the hosted account calls: Bound and CloudAccount.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/hosted_account_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto account = kestrelon::read_cloud_account(text)) {
    // The account that was read goes into a status whose other fields are fixed, so the writer
    // meets whatever values the reader lets through.
    kestrelon::CloudStatus status{"r", true, std::nullopt, *account, std::nullopt, "open"};
    (void)kestrelon::serialize_cloud_status(status);
  }
  (void)kestrelon::read_bound(text);
  return 0;
}
