#include "storage/schema_version.hpp"

#include "storage/settings.hpp"

namespace keldo::storage {

Result<SchemaVersion> read_schema_version(Connection& connection) {
  auto has_settings =
      connection.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='settings')");
  if (!has_settings) return std::unexpected(has_settings.error());
  if (has_settings->value_or(0) == 0) return SchemaVersion::of(0);
  auto value = get_setting(connection, "schema_version");
  if (!value) return std::unexpected(value.error());
  if (!*value) return SchemaVersion::of(0);
  const std::string& text = **value;
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '8') return SchemaVersion::of(text[0] - '0');
  return SchemaVersion::unsupported();
}

Result<void> reject_unsupported_schema(SchemaVersion version) {
  if (!version.supported) return base::fail(kUnsupportedSchemaText);
  return {};
}

}  // namespace keldo::storage
