// The download error kinds the coordinator pauses on: each is recognised by its kind, never by a look-alike text
// or when wrapped inside another failure.
#include "downloads/download_errors.hpp"

#include <gtest/gtest.h>

namespace keldo::downloads {
namespace {

TEST(DownloadErrors, KindsAreRecognisedOnlyAsThemselves) {
  for (auto kind : {DownloadErrorKind::space_unavailable, DownloadErrorKind::destination_busy,
                    DownloadErrorKind::resume_unavailable, DownloadErrorKind::resume_transient,
                    DownloadErrorKind::hard_links_unsupported}) {
    base::Error e = download_error(kind, base::Error{"disk full", std::nullopt});
    EXPECT_EQ(download_error_kind(e), kind);
    EXPECT_EQ(e.text(), download_error_text(kind));
    ASSERT_TRUE(e.cause);
    EXPECT_EQ(e.cause->internal, "disk full");
    EXPECT_FALSE(download_error_kind(base::with_cause(base::text_error("Altro"), e))) << "a wrapped kind is a failure";
    EXPECT_FALSE(download_error_kind(base::text_error(std::string(download_error_text(kind)))))
        << "the sentence alone is not the kind";
  }
  EXPECT_EQ(download_error_text(DownloadErrorKind::destination_busy),
            "Destinazione già impegnata da un altro trasferimento");
}

}  // namespace
}  // namespace keldo::downloads
