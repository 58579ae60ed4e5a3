/*
 * Turns manifest text into a ReleaseManifest or a single prefixed error. The size is checked
 * before any parsing, then the record codec reads the fields and hands "targets" to a map codec
 * that refuses repeated names. That codec reads each value with the ManifestTarget codec declared
 * in the header.
 */
#include "updater/manifest.hpp"

namespace keldo::updater {

namespace {

// A map whose keys may not repeat: a manifest naming one target twice is ambiguous, not "the later one wins".
template <class C>
struct UniqueKeyMapCodec : records::MapCodec<C> {
  using type = typename records::MapCodec<C>::type;
  // The callback's false only stops the member loop; the outcome is taken from the reader's failed
  // state at the end. A repeated key is refused before its value is read: in {"a":X,"a":Y}, Y is
  // never parsed. After a failure `out` may hold the entries read so far.
  static bool read(base::json::Reader& r, type& out) {
    out.clear();
    const auto p = r.skip_ws();
    if (!p) return r.fail_peek("EOF while parsing a value");
    if (*p != '{') return r.fail_invalid_type("a map");
    if (!r.enter()) return false;
    r.eat();
    records::read_object_members(r, [&](const std::string& key) {
      if (out.contains(key)) {
        r.fail(base::json::duplicate_field(key));
        return false;
      }
      if (!r.object_colon()) return false;
      typename C::type e{};
      if (!C::read(r, e)) return false;
      out.emplace(key, std::move(e));
      return true;
    });
    r.end_object();
    r.leave();
    r.fix_position();
    return !r.failed();
  }
};

}  // namespace
}  // namespace keldo::updater

namespace keldo::records {
KELDO_RECORD(updater::ReleaseManifest, "ReleaseManifest", kSkipsExtraKeys,
             field("version", &updater::ReleaseManifest::version),
             field("notes", &updater::ReleaseManifest::notes),
             field<updater::UniqueKeyMapCodec<RecordCodec<updater::ManifestTarget>>>(
                 "targets", &updater::ReleaseManifest::targets));
}  // namespace keldo::records

namespace keldo::updater {

base::Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  // The bound is inclusive: a text of exactly 1048576 bytes is still parsed.
  if (text.size() > kManifestLimit) return base::fail("update manifest is not valid: it exceeds 1 MiB");
  auto manifest = records::read<ReleaseManifest>(text);
  if (!manifest) return base::fail("update manifest is not valid: " + manifest.error().internal);
  return manifest;
}

}  // namespace keldo::updater
